/*
 * Backs the test helpers on Windows: temporary folders, links, log text and the wording of
 * expected system errors. Texts stay UTF-8 in std::string until a system or std::filesystem call
 * needs a path; fs_path converts them then, and utf8_of brings results back. An expected failure
 * is a SysFailure with one or two codes: is_failure compares an Error with it, while codes and
 * head build the matching messages for reasons_for and reason_for.
 */
#include "tests/support/host.h"

#include <windows.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "engine/reason.h"
#include "tests/support/win_faults.h"

namespace fs = std::filesystem;

namespace quorvel::testing {

std::string make_temp_folder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW returns the length without the null, or the size it needs when temp is too small,
  // so a larger n is no length to read by.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring folder = std::wstring(temp, n) + L"quorvel-test-";
    // kChars has 37 elements with its null; taking one off keeps the index in 0 to 35, so no null
    // gets into the name.
    for (int i = 0; i < 6; ++i) folder.push_back(kChars[random() % (std::size(kChars) - 1)]);
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return utf8_of(fs::path(folder));
    // Only a name already taken is worth another draw; a denied access, for one, would meet the
    // next name too.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

namespace {

// Removes what path names, links as links, read-only files too.
void remove_tree(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::DeleteFileW(path.c_str());
    return;
  }
  // A junction or folder link is not entered, as the walk would empty the folder it leads to;
  // RemoveDirectoryW then takes away the link alone.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

// In the "\\?\" form, so that names Win32 would change (a trailing dot, a device's name) and
// trees deeper than MAX_PATH go too.
void remove_temp_folder(const std::string& path) {
  // The prefix turns off Win32's tidying of paths, so path must be absolute and written with
  // backslashes.
  remove_tree(L"\\\\?\\" + fs_path(path).native());
}

// std::filesystem reads a char text in the code page on Windows; the engine's texts are UTF-8.
fs::path fs_path(std::string_view path) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}
std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool system_holds_name(std::string_view name) {
  for (const char c : name) {
    // Without the cast a signed char would make UTF-8 bytes negative: 0xC3 would be -61, below
    // 0x20, and a name with an accented letter would be refused.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool make_linked_folders(const std::string& root, std::string& why) {
  const auto folder = [&root](int i) { return root + "\\d" + std::to_string(i); };
  for (int i = 1; i <= 9; ++i) {
    std::error_code ec;
    fs::create_directories(fs_path(folder(i)), ec);
    if (ec) {
      why = "cannot make " + folder(i) + ": " + ec.message();
      return false;
    }
    std::ofstream(fs_path(folder(i) + "\\f" + std::to_string(i) + ".txt")) << i;
  }
  // Links come after all nine folders exist, so that each has its target. Every folder links to
  // the other eight, 72 junctions in all, which gives cycles such as d1\l2\l1, leading back to d1.
  for (int i = 1; i <= 9; ++i) {
    for (int j = 1; j <= 9; ++j) {
      if (j != i &&
          !make_link(LinkKind::Junction, folder(j), folder(i) + "\\l" + std::to_string(j), why)) {
        return false;
      }
    }
  }
  return true;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string_view log_line_end() { return "\r\n"; }

std::string log_text_to_utf8(std::string_view bytes) {
  // MultiByteToWideChar fails for a length of zero, so empty text is answered here.
  if (bytes.empty()) return std::string();
  const UINT cp = ::GetACP();
  // With no output buffer the call returns the number of wide characters needed; as the length is
  // given, no null is counted.
  const int n =
      ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return utf8_of(fs::path(wide));
}

bool is_failure(const std::optional<Error>& e, const SysFailure& f) {
  if (!e) return false;
  const ErrorKind kind = f.windows_errno ? ErrorKind::Errno : ErrorKind::Windows;
  // A windows_other of 0 means that there is no second code; the test keeps an error with code 0
  // from matching it.
  return e->kind == kind &&
         (e->code == f.windows_code || (f.windows_other != 0 && e->code == f.windows_other));
}

namespace {

std::string head(const SysFailure& f, int code) {
  if (f.windows_errno) return "[Errno " + std::to_string(code) + "] " + crt_message(code) + ": ";
  return "[WinError " + std::to_string(code) + "] " +
         system_message(static_cast<unsigned long>(code)) + ": ";
}

// The main code comes first and the list is never empty; reason_for relies on both when it takes
// front().
std::vector<int> codes(const SysFailure& f) {
  std::vector<int> out{f.windows_code};
  if (f.windows_other != 0) out.push_back(f.windows_other);
  return out;
}

}  // namespace

std::vector<std::string> reasons_for(const SysFailure& f, std::string_view path) {
  std::vector<std::string> out;
  for (const int code : codes(f)) out.push_back(head(f, code) + quote_path(path));
  return out;
}
std::vector<std::string> reasons_for(const SysFailure& f, std::string_view from,
                                     std::string_view to) {
  std::vector<std::string> out;
  for (const int code : codes(f))
    out.push_back(head(f, code) + quote_path(from) + " -> " + quote_path(to));
  return out;
}
std::string reason_for(const SysFailure& f, std::string_view path) {
  return reasons_for(f, path).front();
}
std::string reason_for(const SysFailure& f, std::string_view from, std::string_view to) {
  return reasons_for(f, from, to).front();
}

struct OrderedFolder::Impl {
  std::string path;
  std::string why;
  bool ok = false;
};

OrderedFolder::OrderedFolder(const std::string& where) : impl_(std::make_unique<Impl>()) {
  impl_->path = where;
  std::error_code ec;
  // create_directories returns true only when it made a folder, so a where that exists already
  // leaves ok false.
  impl_->ok = fs::create_directories(fs_path(where), ec);
  if (!impl_->ok) impl_->why = "cannot make the folder " + where + ": " + ec.message();
}
OrderedFolder::~OrderedFolder() = default;
bool OrderedFolder::ok() const { return impl_->ok; }
const std::string& OrderedFolder::why() const { return impl_->why; }
const std::string& OrderedFolder::path() const { return impl_->path; }

bool OrderedFolder::make_files(const std::string& folder,
                               const std::vector<std::string>& names) const {
  // The order of a Windows folder is its own (sorted by name on NTFS); the files are made and
  // the order checked.
  for (const std::string& name : names) {
    const std::wstring path = fs_path(folder + "\\" + name).native();
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    ::WriteFile(h, "x", 1, &written, nullptr);
    ::CloseHandle(h);
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(fs_path(folder)))
    listed.push_back(utf8_of(e.path().filename()));
  // Names must come in the order the folder lists them; an entry that was there before makes this
  // false too.
  return listed == names;
}

}  // namespace quorvel::testing
