// quorvel_windows_driver.exe: one engine operation in a process of its own, for the tests that
// kill it or run several at once, under Wine or on Windows.
//
//   quorvel_windows_driver organize FOLDER
//   quorvel_windows_driver rename FOLDER PATTERN REPLACEMENT
//   quorvel_windows_driver move FROM TO
//
// Output: "count N", then one "error: ENTRY" line per error entry; or "thrown: REASON" when the
// operation threw. For move, N is 1 when the file was moved, and the reason is the one "error:"
// line. The texts are UTF-8, each line ended by "\n" alone.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/platform.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void print_record(int count, const std::vector<std::string>& errors) {
  std::string out = "count " + std::to_string(count) + "\n";
  for (const std::string& e : errors) out += "error: " + e + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  const bool organize = args.size() == 2 && args[0] == "organize";
  const bool rename = args.size() == 4 && args[0] == "rename";
  const bool move = args.size() == 3 && args[0] == "move";
  if (!organize && !rename && !move) {
    std::fputs(
        "usage: quorvel_windows_driver organize FOLDER\n"
        "       quorvel_windows_driver rename FOLDER PATTERN REPLACEMENT\n"
        "       quorvel_windows_driver move FROM TO\n",
        stderr);
    return 2;
  }
  quorvel::FileManager fm;
  try {
    if (organize) {
      const quorvel::OrganizeResult r = fm.organize_files(args[1]);
      print_record(r.moved, r.errors);
    } else if (rename) {
      const quorvel::RenameResult r = fm.bulk_rename(args[1], args[2], args[3]);
      print_record(r.success, r.errors);
    } else {
      const std::optional<quorvel::Error> e = quorvel::platform::move_no_replace(args[1], args[2]);
      print_record(e ? 0 : 1,
                   e ? std::vector<std::string>{e->message} : std::vector<std::string>{});
    }
  } catch (const std::exception& e) {
    std::printf("thrown: %s\n", e.what());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
