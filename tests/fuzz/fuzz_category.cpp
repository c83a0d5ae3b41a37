// The category of a name: one of six, by the last extension of the path's last component,
// without regard to letter case.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/naming.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The extension of the category rule: the last dot is neither the first nor the last
// character of the name.
std::string_view ref_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Lower-cased the way Unicode lower-cases; only A-Z and the Kelvin sign become ASCII letters,
// so anything else outside ASCII is kept as a marker that matches no extension.
std::string ref_lower(std::string_view ext) {
  std::string out;
  for (std::size_t i = 0; i < ext.size();) {
    const quorvel::fuzz::RefChar c = quorvel::fuzz::ref_char(ext, i);
    if (c.valid && c.code_point >= 'A' && c.code_point <= 'Z') {
      out.push_back(static_cast<char>(c.code_point - 'A' + 'a'));
    } else if (c.valid && c.code_point == 0x212A) {
      out.push_back('k');
    } else if (c.valid && c.code_point < 0x80) {
      out.push_back(static_cast<char>(c.code_point));
    } else {
      out.append("\xff");
    }
    i += c.length;
  }
  return out;
}

std::string_view ref_category(std::string_view name) {
  struct Row {
    const char* category;
    const char* exts[6];
  };
  static const Row kTable[] = {
      {"images", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg"}},
      {"documents", {".pdf", ".doc", ".docx", ".txt", ".rtf"}},
      {"videos", {".mp4", ".avi", ".mkv", ".mov", ".wmv"}},
      {"audio", {".mp3", ".wav", ".flac", ".aac"}},
      {"archives", {".zip", ".rar", ".7z", ".tar", ".gz"}},
  };
  const std::string lowered = ref_lower(ref_extension(name));
  if (lowered.empty()) return "others";
  for (const Row& row : kTable) {
    for (const char* e : row.exts) {
      if (e != nullptr && lowered == e) return row.category;
    }
  }
  return "others";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

  const std::string_view got = quorvel::category_of(path);
  QUORVEL_REQUIRE(got == ref_category(name));
  // Only the last component counts: any folder in front changes nothing.
  QUORVEL_REQUIRE(quorvel::category_of(name) == got);
  QUORVEL_REQUIRE(quorvel::category_of("some.jpg/folder.txt/" + std::string(name)) == got);
  return 0;
}
