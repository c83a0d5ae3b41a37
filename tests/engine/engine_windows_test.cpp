// The engine on Windows: the system's reasons, names Win32 would change, files that another
// program holds open, the log in the ANSI code page with CR LF, links, the standard output.
// Each test that needs what this system cannot make (Wine makes no symbolic links and lets
// its root user ignore the read-only attribute) skips, saying why.

#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/listing.h"
#include "engine/oplog.h"
#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "tests/engine/duplicates_fixture.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win_faults.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;
using testing::fs_path;
using testing::system_message;

std::string win_reason(int code, const std::string& from, const std::string& to) {
  return "[WinError " + std::to_string(code) + "] " + system_message(code) + ": " +
         quote_path(from) + " -> " + quote_path(to);
}
std::string win_reason(int code, const std::string& path) {
  return "[WinError " + std::to_string(code) + "] " + system_message(code) + ": " +
         quote_path(path);
}
std::string crt_reason(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + testing::crt_message(err) + ": " +
         quote_path(path);
}

TEST(WindowsReason, SystemMessageInTheFormAroundIt) {
  const std::string message = system_message(ERROR_SHARING_VIOLATION);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '.');
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(platform::windows_reason(32, "C:/Photos\\a.jpg", "C:/Photos\\Trip_001.jpg"),
            "[WinError 32] " + message + ": 'C:/Photos\\\\a.jpg' -> 'C:/Photos\\\\Trip_001.jpg'");
  EXPECT_EQ(platform::windows_reason(3, "C:\\it's"),
            "[WinError 3] " + system_message(3) + ": \"C:\\\\it's\"");
  EXPECT_EQ(platform::errno_reason(EACCES, "operations.log"),
            "[Errno 13] " + testing::crt_message(EACCES) + ": 'operations.log'");
}

class WindowsTest : public testing::TempDirTest {
 protected:
  std::string log_error(const std::string& message, const std::string& file = "operations.log") {
    std::optional<Error> failed = append_log_line(file, message);
    return failed ? failed->message : "";
  }
  FileManager fm;
};

// Win32 drops trailing dots and blanks from a name, so such a name would be created as another
// one: it is refused, like a name holding a separator.
TEST_F(WindowsTest, NewNamesThatWin32WouldChangeAreRefused) {
  const struct {
    const char* file;
    const char* replacement;
    std::string error;
  } kCases[] = {
      {"a.txt", ".txt->.txt.", "new name ends in a dot or a blank: 'a.txt.'"},
      {"a b", "b->", "new name ends in a dot or a blank: 'a '"},
      {"a.txt. b", "b->", "new name ends in a dot or a blank: 'a.txt. '"},
      {"a.txt", "a.txt->..", "new name ends in a dot or a blank: '..'"},
      {"a.txt", "a->sub\\", "new name holds a path separator: 'sub\\\\.txt'"},
      {"a.txt", "a->sub/", "new name holds a path separator: 'sub/.txt'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.replacement);
    const std::string folder = std::string("case") + std::to_string(&c - kCases);
    make_file(folder + "/" + c.file, "A");
    make_dir(folder + "/sub");
    const RenameResult r = fm.bulk_rename(path(folder), "replace", c.replacement);
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.errors, Strings{"Failed to rename " + std::string(c.file) + ": " + c.error});
    EXPECT_EQ(names(folder), (Strings{c.file, "sub"}));
    EXPECT_TRUE(fs::is_empty(fs_path(path(folder + "/sub"))));
  }
  EXPECT_FALSE(exists("operations.log"));
}

// Other names that Windows forbids reach the system, and fail with its reason.
TEST_F(WindowsTest, NamesWindowsForbidsFailWithTheSystemsReason) {
  make_file("top/a.txt", "A");
  for (const char* bad : {"*", "?", "<", ">", "|", "\""}) {
    SCOPED_TRACE(bad);
    const RenameResult r = fm.bulk_rename(path("top"), "replace", std::string("a->a") + bad);
    EXPECT_EQ(r.success, 0);
    const std::string to = path(std::string("top/a") + bad + ".txt");
    EXPECT_EQ(r.errors, Strings{"Failed to rename a.txt: " +
                                win_reason(ERROR_INVALID_NAME, path("top/a.txt"), to)});
    EXPECT_EQ(names("top"), Strings{"a.txt"});
  }
}

// A path longer than MAX_PATH is used as it is: it works, or fails with the system's reason,
// the whole path in it.
TEST_F(WindowsTest, PathOverTwoHundredSixtyCharactersIsNeverCut) {
  std::wstring deep = L"\\\\?\\" + fs_path(root()).native();
  std::string folder = root();
  while (folder.size() <= 300) {
    const std::string part(40, 'd');
    deep += L"\\" + fs_path(part).native();
    folder += "\\" + part;
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
  }
  {
    std::ofstream out(fs::path(deep + L"\\a.txt"), std::ios::binary);
    out << "A";
  }
  const OrganizeResult r = fm.organize_files(folder);
  if (r.moved == 1) {
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_TRUE(fs::exists(fs::path(deep + L"\\documents\\a.txt")));
    EXPECT_EQ(log_messages(), Strings{"Moved: a.txt -> documents/"});
  } else {
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Operation failed: [WinError ")) << r.errors[0];
    EXPECT_TRUE(r.errors[0].ends_with(": " + quote_path(folder))) << r.errors[0];
  }
}

// Another program holds a.txt open and lets nobody rename it: its rename fails with the
// system's reason and the run goes on.
TEST_F(WindowsTest, RenameOfAFileHeldByAnotherProgramFailsAndTheRunGoesOn) {
  make_file("top/a.txt", "A");
  make_file("top/b.txt", "B");
  const testing::HeldFile held(path("top/a.txt"), testing::Sharing::ReadWriteOnly);
  ASSERT_TRUE(held.ok()) << held.why();
  const RenameResult r = fm.bulk_rename(path("top"), "replace", ".txt->.md");
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors,
            Strings{"Failed to rename a.txt: " +
                    win_reason(ERROR_SHARING_VIOLATION, path("top/a.txt"), path("top/a.md"))});
  EXPECT_EQ(names("top"), (Strings{"a.txt", "b.md"}));
  EXPECT_EQ(log_messages(), Strings{"Renamed: b.txt -> b.md"});
}

// A rename is done, and reported, only when it gives the file a name it did not bear: a name
// that stands for the file itself already (the old name spelled in another case, or another
// hard link of the file) is refused as taken, where the system would answer success and change
// nothing. A case-only change of the name is no such case.
TEST_F(WindowsTest, RenameOntoANameTheFileBearsAlreadyIsRefused) {
  make_file("top/x.txt", "X");
  if (!exists("top/X.TXT")) GTEST_SKIP() << "this folder tells names apart by case";
  std::optional<Error> e = platform::rename_no_replace(path("top/X.TXT"), path("top/x.txt"));
  EXPECT_EQ(e ? e->message : "renamed",
            win_reason(ERROR_ALREADY_EXISTS, path("top/X.TXT"), path("top/x.txt")));
  EXPECT_EQ(names("top"), Strings{"x.txt"});

  ASSERT_TRUE(::CreateHardLinkW(fs_path(path("top/y.txt")).c_str(),
                                fs_path(path("top/x.txt")).c_str(), nullptr))
      << ::GetLastError();
  e = platform::rename_no_replace(path("top/x.txt"), path("top/y.txt"));
  EXPECT_EQ(e ? e->message : "renamed",
            win_reason(ERROR_ALREADY_EXISTS, path("top/x.txt"), path("top/y.txt")));
  EXPECT_EQ(names("top"), (Strings{"x.txt", "y.txt"}));

  // Where the system changes the case of a name (Windows; Wine leaves it as it was), the new
  // spelling is the one listed.
  e = platform::rename_no_replace(path("top/y.txt"), path("top/Y.txt"));
  EXPECT_FALSE(e.has_value()) << e->message;
  const Strings listed = names("top");
  EXPECT_TRUE(listed == (Strings{"Y.txt", "x.txt"}) || listed == (Strings{"x.txt", "y.txt"}))
      << listed[0] << ", " << listed[1];
}

// A held file that may be read: the rename fails, so it is copied, the copy lands in its
// category folder, and the source, which may not be deleted, stays; a later run finds the
// copy in the way.
TEST_F(WindowsTest, OrganizeCopiesAHeldFileAndLeavesTheSource) {
  make_file("top/a.txt", "A");
  make_file("top/b.png", "B");
  {
    const testing::HeldFile held(path("top/a.txt"), testing::Sharing::Read);
    ASSERT_TRUE(held.ok()) << held.why();
    const OrganizeResult r = fm.organize_files(path("top"));
    EXPECT_EQ(r.moved, 1);
    EXPECT_EQ(r.errors, Strings{"Failed to move a.txt: " +
                                win_reason(ERROR_SHARING_VIOLATION, path("top/a.txt"))});
  }
  EXPECT_EQ(tree("top"),
            (Strings{"a.txt", "documents/", "documents/a.txt", "images/", "images/b.png"}));
  EXPECT_EQ(read("top/a.txt"), "A");
  EXPECT_EQ(read("top/documents/a.txt"), "A");
  EXPECT_EQ(log_messages(), Strings{"Moved: b.png -> images/"});
  const OrganizeResult again = fm.organize_files(path("top"));
  EXPECT_EQ(again.errors, Strings{"Target exists: documents/a.txt"});
}

// A run killed while it copies leaves nothing behind: its temporary, hidden while it has its
// work name, is marked for deletion from its first bytes on, and the system removes it when the
// killed process's handles close. Another program holds the source open and lets it be read,
// not moved, so the driver copies it (on this volume, where a large file fits); the test stops
// the driver as soon as the temporary has bytes, lets go of the source, looks at the temporary
// and at the source (which the copy reads with delete sharing, so that another run that has
// placed its own copy can remove it), and kills the driver.
TEST_F(WindowsTest, KilledCopyLeavesNoTemporary) {
  constexpr std::size_t kSize = 160 << 20;  // some hundred milliseconds of copying
  const std::string content(kSize, 'k');
  make_file("top/big.mp4", content);
  make_dir("copy");
  std::optional<testing::HeldFile> held;
  held.emplace(path("top/big.mp4"), testing::Sharing::Read);
  ASSERT_TRUE(held->ok()) << held->why();
  const std::wstring driver = testing::beside_this_program(L"quorvel_windows_driver.exe");
  std::wstring command = L"\"" + driver + L"\" move \"" + fs_path(path("top/big.mp4")).native() +
                         L"\" \"" + fs_path(path("copy/big.mp4")).native() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(driver.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi))
      << ::GetLastError();
  // The temporary, once it holds bytes and before it is complete.
  std::string temp;
  DWORD attributes = 0;
  DWORD removal_error = 0;
  std::uint64_t size = 0;
  while (temp.empty() && ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    for (const std::string& name : names("copy")) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (!name.starts_with(".quorvel-move-") ||
          !::GetFileAttributesExW(fs_path(path("copy/" + name)).c_str(), GetFileExInfoStandard,
                                  &data)) {
        continue;
      }
      size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
      if (size == 0) continue;
      ::SuspendThread(pi.hThread);
      temp = name;
      attributes = data.dwFileAttributes;
      held.reset();
      // Opened for deletion as another run's removal opens it; closed again untouched.
      const HANDLE removal =
          ::CreateFileW(fs_path(path("top/big.mp4")).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      removal_error = removal == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
      if (removal != INVALID_HANDLE_VALUE) ::CloseHandle(removal);
    }
  }
  ::TerminateProcess(pi.hProcess, 9);
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_FALSE(temp.empty()) << "the copy was complete before the test saw its temporary";
  EXPECT_LT(size, kSize);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << std::hex << attributes;
  EXPECT_EQ(removal_error, 0u) << "the copy's reader keeps another run from removing the source";
  // The killed process's handles close a moment after its end.
  for (int i = 0; i < 500 && !names("copy").empty(); ++i) ::Sleep(10);
  for (const std::string& left : names("copy")) {
    ADD_FAILURE() << left << " is left, " << fs::file_size(fs_path(path("copy/" + left)))
                  << " bytes; seen at " << size;
  }
  EXPECT_EQ(read("top/big.mp4"), content);
}

// A held file that may not even be read cannot be copied: the C runtime's open says why, and
// nothing is left in the category folder.
TEST_F(WindowsTest, OrganizeLeavesAFileHeldWithoutAnySharing) {
  make_file("top/a.txt", "A");
  const testing::HeldFile held(path("top/a.txt"), testing::Sharing::None);
  ASSERT_TRUE(held.ok()) << held.why();
  const OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.errors, Strings{"Failed to move a.txt: " + crt_reason(EACCES, path("top/a.txt"))});
  EXPECT_EQ(tree("top"), (Strings{"a.txt", "documents/"}));
}

TEST_F(WindowsTest, DuplicateFinderStopsAtAFileItMayNotRead) {
  make_file("t/a", "same");
  make_file("t/d/b", "same");
  make_file("t/d/d/locked", "secret");
  make_file("t/d/d/d/c", "same");
  const testing::HeldFile held(path("t/d/d/locked"), testing::Sharing::None);
  ASSERT_TRUE(held.ok()) << held.why();
  ::testing::internal::CaptureStdout();
  const DuplicateResult r = fm.find_duplicates(path("t"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string reason = crt_reason(EACCES, path("t/d/d/locked"));
  EXPECT_EQ(out, "Error finding duplicates: " + reason + "\n");
  EXPECT_EQ(r.error, reason);
  ASSERT_EQ(r.duplicates.size(), 1u);  // t\d\d\d\c was not examined
  EXPECT_EQ(r.duplicates[0].original, path("t/a"));
  EXPECT_EQ(r.duplicates[0].duplicate, path("t/d/b"));
}

// A windowed program has no standard output: the finder's line is lost, and the records it
// found before the file it could not read still come back.
TEST_F(WindowsTest, WithoutStandardOutputTheDuplicateFindersLineIsLostAndItsRecordsReturn) {
  make_file("t/a", "same");
  make_file("t/b", "same");
  make_file("t/c_locked", "secret");
  make_file("t/d", "same");
  const testing::HeldFile held(path("t/c_locked"), testing::Sharing::None);
  ASSERT_TRUE(held.ok()) << held.why();
  std::string why;
  const int code = testing::run_without_standard_streams("quorvel_duplicates_windowed.exe",
                                                         {path("t"), path("result")}, why);
  ASSERT_EQ(code, 0) << why;
  EXPECT_EQ(read("result"), "1\n" + crt_reason(EACCES, path("t/c_locked")) + "\n");
}

// Standard output is a file opened for appending: the finder's line goes after what the file
// holds, never over it, and two failing calls leave two lines.
TEST_F(WindowsTest, TheDuplicateFindersLineIsAddedToAFileOpenedForAppending) {
  make_file("t/a", "same");
  make_file("out.txt", "an earlier line\r\n");
  const HANDLE out = ::CreateFileW(fs_path(path("out.txt")).c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  std::string reason;
  {
    testing::Md5Withheld withheld;
    ASSERT_TRUE(withheld.ok());
    const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    for (int call = 0; call < 2; ++call) reason = fm.find_duplicates(path("t")).error.value_or("");
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  }
  ::CloseHandle(out);
  ASSERT_FALSE(reason.empty());
  const std::string line = "Error finding duplicates: " + reason + "\n";
  EXPECT_EQ(read("out.txt"), "an earlier line\r\n" + line + line);
}

TEST_F(WindowsTest, LogHeldByAnotherProgram) {
  EXPECT_EQ(log_error("first"), "");
  {
    const testing::HeldFile held(path("operations.log"), testing::Sharing::None);
    ASSERT_TRUE(held.ok()) << held.why();
    EXPECT_EQ(log_error("second"), crt_reason(EACCES, "operations.log"));
  }
  EXPECT_EQ(log_error("third"), "");
  EXPECT_EQ(log_messages(), (Strings{"first", "third"}));
}

// Each line is written in the active ANSI code page and ends in CR LF.
TEST_F(WindowsTest, LogLinesAreInTheAnsiCodePageAndEndInCrLf) {
  EXPECT_EQ(log_error("Moved: caf\u00e9.png -> images/"), "");
  EXPECT_EQ(log_error("Renamed: a.txt -> b.txt"), "");
  const std::string raw = read("operations.log");
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2);
  std::size_t crlf = 0;
  for (std::size_t at = raw.find("\r\n"); at != std::string::npos; at = raw.find("\r\n", at + 2))
    ++crlf;
  EXPECT_EQ(crlf, 2u);
  EXPECT_TRUE(raw.ends_with(": Renamed: a.txt -> b.txt\r\n")) << raw;
  const UINT cp = ::GetACP();
  if (cp == 1252) {
    EXPECT_NE(raw.find(": Moved: caf\xe9.png -> images/\r\n"), std::string::npos) << raw;
  } else if (cp == CP_UTF8) {
    EXPECT_NE(raw.find(": Moved: caf\u00e9.png -> images/\r\n"), std::string::npos) << raw;
  }
  EXPECT_EQ(log_messages(),
            (Strings{"Moved: caf\u00e9.png -> images/", "Renamed: a.txt -> b.txt"}));
}

// A Japanese name on a system with a Western code page: the line cannot be written, and none
// of it is; the rename stands, and the entry says that its line is missing.
TEST_F(WindowsTest, CharacterOutsideTheCodePageFailsTheWholeAppend) {
  const UINT cp = ::GetACP();
  BOOL used_default = FALSE;
  char out[8];
  const wchar_t ni = 0x65E5;
  if (::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, &ni, 1, out, sizeof out, nullptr,
                            cp == CP_UTF8 ? nullptr : &used_default) > 0 &&
      !used_default) {
    GTEST_SKIP() << "code page " << cp << " represents U+65E5; under Wine, LANG=C.UTF-8 gives "
                 << "code page 1252";
  }
  const std::string why = "The text holds a character that code page " + std::to_string(cp) +
                          " cannot represent: U+65E5";
  EXPECT_EQ(log_error("before"), "");
  EXPECT_EQ(log_error("Renamed: \u65e5\u672c.txt -> x.txt"), why);
  make_file("top/\u65e5\u672c.txt", "J");
  const RenameResult r = fm.bulk_rename(path("top"), "replace", ".txt->.md");
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors,
            Strings{"Log failed after renaming \u65e5\u672c.txt -> \u65e5\u672c.md: " + why});
  EXPECT_EQ(names("top"), Strings{"\u65e5\u672c.md"});
  EXPECT_EQ(log_messages(), Strings{"before"});
}

TEST_F(WindowsTest, LoneSurrogateIsNoCharacterOfAnyCodePage) {
  std::string out;
  const std::optional<Error> encoded = platform::encode_text("x\xed\xa0\x80", out);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->message, "The text holds a character that code page " +
                                  std::to_string(::GetACP()) + " cannot represent: U+D800");
  const std::optional<Error> broken = platform::encode_text("x\xff", out);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->message, "The text is not valid UTF-8: byte 0xff at position 1");
  EXPECT_EQ(out, "") << "nothing of a text that failed is added";
}

TEST_F(WindowsTest, ReadOnlyLog) {
  std::ofstream(fs_path(path("operations.log"))) << "";
  ASSERT_TRUE(
      ::SetFileAttributesW(fs_path(path("operations.log")).c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string error = log_error("x");
  if (error.empty())
    GTEST_SKIP() << "the read-only attribute does not stop this process (Wine run as root)";
  EXPECT_EQ(error, crt_reason(EACCES, "operations.log"));
}

// A name that is not valid UTF-16 (a lone surrogate, which NTFS keeps) round-trips through
// the listing and the rename; the log cannot hold it.
TEST_F(WindowsTest, NameWithALoneSurrogateRoundTrips) {
  make_dir("top");
  const std::wstring name = L"bad\xD800.txt";
  const HANDLE h = ::CreateFileW((fs_path(path("top")).native() + L"\\" + name).c_str(),
                                 GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this file system cannot hold a name that is not valid UTF-16 ([WinError "
                 << ::GetLastError() << "]; Wine keeps names as UTF-8)";
  }
  ::CloseHandle(h);
  const RenameResult r = fm.bulk_rename(path("top"), "replace", "bad->good");
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors, Strings{"Log failed after renaming bad\xed\xa0\x80.txt -> good\xed\xa0\x80"
                              ".txt: The text holds a character that code page " +
                              std::to_string(::GetACP()) + " cannot represent: U+D800"});
  EXPECT_NE(::GetFileAttributesW((fs_path(path("top")).native() + L"\\good\xD800.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

// Junctions and symbolic links to folders are entered; a link back to a folder the walk is in
// is not entered again.
TEST_F(WindowsTest, ListingEntersJunctionsAndLinkedFoldersButNoCycle) {
  make_file("top/a.txt");
  make_file("top/sub/b.txt");
  make_file("data/c.txt");
  std::string why;
  if (!testing::make_link(testing::LinkKind::Junction, path("data"), path("top/junction"), why) ||
      !testing::make_link(testing::LinkKind::FolderSymlink, path("data"), path("top/linked"),
                          why) ||
      !testing::make_link(testing::LinkKind::Junction, path("top"), path("top/sub/up"), why)) {
    GTEST_SKIP() << why;
  }
  Result<std::vector<ListedFile>> listed = list_files(path("top"), true);
  ASSERT_TRUE(listed.ok());
  Strings paths;
  for (const ListedFile& f : *listed) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (Strings{path("top/a.txt"), path("top/junction/c.txt"), path("top/linked/c.txt"),
                            path("top/sub/b.txt")}));
}

TEST_F(WindowsTest, SymbolicLinkToAFileMovesAsALink) {
  make_file("data/real.pdf", "R");
  make_dir("top");
  std::string why;
  if (!testing::make_link(testing::LinkKind::FileSymlink, path("data/real.pdf"),
                          path("top/lnk.pdf"), why)) {
    GTEST_SKIP() << why;
  }
  const OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(testing::reparse_tag(path("top/documents/lnk.pdf")), IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(read("data/real.pdf"), "R");
  EXPECT_EQ(names("data"), Strings{"real.pdf"});
}

// The standard output as a pipe: a full one loses what does not fit instead of holding the
// caller, one whose reader is gone neither stops nor holds the process, and none at all (the
// windowed program) loses the text.
TEST(StandardOutput, PipeThatIsFullOrHasNoReaderNeverHoldsTheCaller) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 4096));
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writer);
  const std::string chunk(1000, 'c');
  for (int i = 0; i < 20; ++i) platform::write_standard_output(chunk);  // 20000 into 4096
  const auto drain = [&] {
    std::string got;
    DWORD available = 0;
    while (::PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string part(available, '\0');
      DWORD n = 0;
      ::ReadFile(reader, part.data(), available, &n, nullptr);
      got.append(part, 0, n);
    }
    return got;
  };
  const std::string got = drain();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 20000u);
  EXPECT_EQ(got, std::string(got.size(), 'c'));
  platform::write_standard_output("after\n");
  EXPECT_EQ(drain(), "after\n");

  ::CloseHandle(reader);
  platform::write_standard_output("nobody reads this\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  platform::write_standard_output("no standard output\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(writer);
}

}  // namespace
}  // namespace quorvel
