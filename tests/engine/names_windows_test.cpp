// Names that Win32 would change, and paths past MAX_PATH, on Windows: the engine hands every path
// to the system in the "\\?\" form, so a file named memo. (a trailing dot), notes  (a trailing
// blank) or aux.jpg (a device's name), and a file deep below MAX_PATH, is acted on as listed and
// never another; a rename or move acts only on the entry that bears the listed name and is a
// file; and a new name that other programs could not use is refused with its true reason.
//
// The fixtures are made, read and walked through "\\?\" paths of the test's own, as a folder
// written from Linux holds such names. Wine does not enforce MAX_PATH, so the tests of long
// paths also pin the form of path that the engine hands to the system.

#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "tests/support/host.h"
#include "tests/support/literal_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/win_faults.h"

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;
using testing::fs_path;

std::wstring wide(const std::string& utf8) { return fs_path(utf8).native(); }
std::string utf8(const std::wstring& text) { return testing::utf8_of(std::filesystem::path(text)); }

enum class Op { Replace, Organize, DeepSequence };

class NamesWindowsTest : public testing::TempDirTest {
 protected:
  // root()/rel in the "\\?\" form: every name as it stands.
  std::wstring literal(const std::string& rel = "") const {
    return L"\\\\?\\" + wide(rel.empty() ? root() : path(rel));
  }
  void make_literal_dir(const std::string& rel) const {
    ASSERT_TRUE(testing::make_literal_dir(rel.empty() ? root() : path(rel)))
        << rel << ": " << ::GetLastError();
  }
  void make_literal_file(const std::string& rel, const std::string& content) const {
    ASSERT_TRUE(testing::make_literal_file(path(rel), content)) << rel << ": " << ::GetLastError();
  }
  std::string read_literal(const std::string& rel) const {
    return testing::read_literal_file(path(rel)).value_or("(cannot be read)");
  }
  // Every entry below root()/rel, walked through "\\?\" paths, as "a/b" (folders with a
  // trailing "/"), with its content after "=" for a file; sorted.
  Strings literal_tree(const std::string& rel = "") const {
    Strings out;
    walk(literal(rel), "", out);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void walk(const std::wstring& folder, const std::string& shown, Strings& out) const {
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::string entry = shown + utf8(name);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out.push_back(entry + "/");
        walk(folder + L"\\" + name, entry + "/", out);
      } else {
        const std::string file = utf8(folder.substr(4) + L"\\" + name);
        out.push_back(entry + "=" + testing::read_literal_file(file).value_or("(cannot be read)"));
      }
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }

 protected:
  FileManager fm;
};

// The form of path the engine hands to the system: absolute, "\\?\" (or "\\?\UNC\" for a
// share), backslashes only, "." and ".." settled, every other name as it stands. This is what
// lifts MAX_PATH on Windows, which Wine does not enforce, so it is pinned here by text.
TEST_F(NamesWindowsTest, PathsReachTheSystemAbsoluteInTheLiteralForm) {
  const std::wstring cwd = wide(root());  // the working directory, an absolute "X:\..." path
  ASSERT_GE(cwd.size(), 3u);
  ASSERT_EQ(cwd[1], L':');
  const std::wstring drive = cwd.substr(0, 2);
  const std::wstring cwd_parent = cwd.substr(0, cwd.find_last_of(L'\\'));
  const std::string deep = "C:\\" + std::string(300, 'd') + "\\" + std::string(250, 'f');
  const struct {
    std::string given;
    std::wstring handed;
  } kCases[] = {
      {"C:\\Photos\\a.jpg", L"\\\\?\\C:\\Photos\\a.jpg"},
      {"C:/Photos/memo.", L"\\\\?\\C:\\Photos\\memo."},
      {"C:\\Photos\\notes ", L"\\\\?\\C:\\Photos\\notes "},
      {"C:\\Photos\\aux.jpg", L"\\\\?\\C:\\Photos\\aux.jpg"},
      {"C:\\Photos\\CON", L"\\\\?\\C:\\Photos\\CON"},
      {"C:\\a\\.\\b\\..\\c\\\\d\\", L"\\\\?\\C:\\a\\c\\d"},
      {"C:\\a\\..\\..\\b", L"\\\\?\\C:\\b"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"C:/", L"\\\\?\\C:\\"},
      {"\\\\server\\share\\x\\y.", L"\\\\?\\UNC\\server\\share\\x\\y."},
      {"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
      {"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
      {"\\\\?\\C:\\a\\..\\b.", L"\\\\?\\C:\\a\\..\\b."},  // literal already: left alone
      {"\\\\.\\C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {deep, L"\\\\?\\" + wide(deep)},
      {"memo.", L"\\\\?\\" + cwd + L"\\memo."},
      {"sub/aux.jpg", L"\\\\?\\" + cwd + L"\\sub\\aux.jpg"},
      {".\\x", L"\\\\?\\" + cwd + L"\\x"},
      {"..\\x", L"\\\\?\\" + cwd_parent + L"\\x"},
      {"\\x", L"\\\\?\\" + drive + L"\\x"},
      {utf8(drive) + "x", L"\\\\?\\" + cwd + L"\\x"},  // the drive's current folder
      {"operations.log", L"\\\\?\\" + cwd + L"\\operations.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    const Result<std::wstring> handed = platform::system_path(c.given);
    ASSERT_TRUE(handed.ok()) << handed.error().message;
    EXPECT_EQ(utf8(*handed), utf8(c.handed));
  }
  const Result<std::wstring> nul = platform::system_path(std::string("C:\\a\0b", 6));
  EXPECT_FALSE(nul.ok());
}

// The rows of what went wrong with plain paths: each operation acts on the listed file alone,
// and the entry beside it whose name Win32 would take for the same one stays as it was.
TEST_F(NamesWindowsTest, NamesWithATrailingDotOrBlankAreActedOnAsListed) {
  struct Setup {
    const char* rel;
    const char* content;  // nullptr: a folder
  };
  const struct {
    const char* label;
    std::vector<Setup> before;
    Op run;
    const char* replacement;
    int done;
    Strings log;
    Strings after;
  } kCases[] = {
      {"dot beside another case",
       {{"memo.", "dot"}, {"Memo", "Memo"}},
       Op::Replace,
       "memo.->memo.txt",
       1,
       {"Renamed: memo. -> memo.txt"},
       {"Memo=Memo", "memo.txt=dot"}},
      {"dot after an extension",
       {{"a.jpg.", "dotted"}, {"a.jpg", "plain"}},
       Op::Replace,
       "a.jpg.->b.jpg",
       1,
       {"Renamed: a.jpg. -> b.jpg"},
       {"a.jpg=plain", "b.jpg=dotted"}},
      {"file memo. beside folder memo",
       {{"memo.", "dot"}, {"memo", nullptr}, {"memo/inside.txt", "inside"}},
       Op::Organize,
       "",
       1,
       {"Moved: memo. -> others/"},
       {"memo/", "memo/inside.txt=inside", "others/", "others/memo.=dot"}},
      {"file with a trailing blank beside a folder",
       {{"notes ", "blank"}, {"notes", nullptr}, {"notes/in.txt", "in"}},
       Op::Organize,
       "",
       1,
       {"Moved: notes  -> others/"},
       {"notes/", "notes/in.txt=in", "others/", "others/notes =blank"}},
      {"alone, no similar name beside them",
       {{"memo.", "1"}, {"report ", "2"}, {"notes.txt.", "3"}},
       Op::Organize,
       "",
       3,
       {"Moved: memo. -> others/", "Moved: notes.txt. -> others/", "Moved: report  -> others/"},
       {"others/", "others/memo.=1", "others/notes.txt.=3", "others/report =2"}},
      {"folders photos. and photos, deep",
       {{"photos.", nullptr},
        {"photos.\\x.txt", "in dotted"},
        {"photos", nullptr},
        {"photos\\y.txt", "in plain"}},
       Op::DeepSequence,
       "Trip",
       2,
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = std::string("case") + std::to_string(&c - kCases);
    make_literal_dir(folder);
    for (const Setup& s : c.before) {
      if (s.content == nullptr) {
        make_literal_dir(folder + "\\" + s.rel);
      } else {
        make_literal_file(folder + "\\" + s.rel, s.content);
      }
    }
    std::filesystem::remove(fs_path(path("operations.log")));
    Strings errors;
    int done = 0;
    if (c.run == Op::Organize) {
      const OrganizeResult r = fm.organize_files(path(folder));
      errors = r.errors;
      done = r.moved;
    } else {
      const RenameResult r = c.run == Op::Replace
                                 ? fm.bulk_rename(path(folder), "replace", c.replacement)
                                 : fm.bulk_rename(path(folder), "sequence", c.replacement, true);
      errors = r.errors;
      done = r.success;
    }
    EXPECT_EQ(errors, Strings{});
    EXPECT_EQ(done, c.done);
    if (c.run == Op::DeepSequence) {
      // Each file once, in its own folder, whichever folder is listed first.
      const Strings tree = literal_tree(folder);
      const bool dotted_first = tree == Strings{"photos./", "photos./Trip_001.txt=in dotted",
                                                "photos/", "photos/Trip_002.txt=in plain"};
      const bool plain_first = tree == Strings{"photos./", "photos./Trip_002.txt=in dotted",
                                               "photos/", "photos/Trip_001.txt=in plain"};
      EXPECT_TRUE(dotted_first || plain_first) << ::testing::PrintToString(tree);
      continue;
    }
    Strings log = log_messages();
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(literal_tree(folder), c.after);
  }
}

// Files whose names Win32 takes for devices are files like any other: organized into their
// categories and renamed, with no category folder left empty and no reason that is not true.
TEST_F(NamesWindowsTest, FilesNamedLikeDevicesAreOrganizedAndRenamed) {
  const Strings devices = {"CON", "NUL.txt", "aux.jpg", "COM1.pdf", "lpt1"};
  make_literal_dir("top");
  for (const std::string& name : devices) make_literal_file("top\\" + name, name);
  const OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.errors, Strings{});
  EXPECT_EQ(r.moved, 5);
  EXPECT_EQ(
      literal_tree("top"),
      (Strings{"documents/", "documents/COM1.pdf=COM1.pdf", "documents/NUL.txt=NUL.txt", "images/",
               "images/aux.jpg=aux.jpg", "others/", "others/CON=CON", "others/lpt1=lpt1"}));

  make_literal_dir("ren");
  for (const std::string& name : devices) make_literal_file("ren\\" + name, name);
  const RenameResult renamed = fm.bulk_rename(path("ren"), "date_prefix", "");
  EXPECT_EQ(renamed.errors, Strings{});
  EXPECT_EQ(renamed.success, 5);
  const Strings after = literal_tree("ren");
  ASSERT_EQ(after.size(), 5u);
  for (const std::string& entry : after) {
    const std::size_t eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos);
    // "2025-03-07_aux.jpg=aux.jpg": the date, "_", then the old name, which is the content.
    const std::size_t cut = entry.find('_');
    EXPECT_EQ(entry.substr(cut + 1, eq - cut - 1), entry.substr(eq + 1)) << entry;
  }
}

// The duplicate finder reads such files too, by the names listed: the three files of equal
// content pair up, and the file a and the folder aux beside them, which Win32 would read in
// their place, play no part.
TEST_F(NamesWindowsTest, DuplicateFinderReadsNamesAsListed) {
  make_literal_dir("top");
  make_literal_dir("top\\aux");
  for (const char* name : {"a.", "aux.jpg", "b "})
    make_literal_file(std::string("top\\") + name, "same");
  make_literal_file("top\\a", "other");
  const DuplicateResult r = fm.find_duplicates(path("top"));
  EXPECT_EQ(r.error, std::nullopt);
  Strings pairs;
  for (const DuplicateRecord& d : r.duplicates) {
    EXPECT_EQ(d.size, 4u);
    pairs.push_back(std::string(platform::last_component(d.original)) + " " +
                    std::string(platform::last_component(d.duplicate)));
  }
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (Strings{"a. aux.jpg", "a. b "}));
}

// What a rename or a move opens is what was listed: a name that reaches another entry (a volume
// that finds names without regard to case) or a folder is refused, saying so, and nothing moves.
TEST_F(NamesWindowsTest, RenameAndMoveActOnlyOnTheListedFile) {
  make_literal_dir("top");
  make_literal_file("top\\memo.txt", "memo");
  make_literal_dir("top\\dir.txt");
  make_literal_dir("top\\to");
  const bool case_blind =
      ::GetFileAttributesW(literal("top\\MEMO.TXT").c_str()) != INVALID_FILE_ATTRIBUTES;
  const Strings untouched = {"dir.txt/", "memo.txt=memo", "to/"};

  const std::string folder = path("top\\dir.txt");
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "rename");
    const std::string to = path(move ? "top\\to\\dir.txt" : "top\\other.txt");
    const std::optional<Error> e =
        move ? platform::move_no_replace(folder, to) : platform::rename_no_replace(folder, to);
    EXPECT_EQ(e ? e->message : "done",
              quote_path(folder) + " is a folder, not the file that was listed; nothing was done");
    EXPECT_EQ(literal_tree("top"), untouched);
  }
  if (!case_blind) GTEST_SKIP() << "this folder tells names apart by case";
  const std::string other_case = path("top\\MEMO.TXT");
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "rename");
    const std::string to = path(move ? "top\\to\\MEMO.TXT" : "top\\b.txt");
    const std::optional<Error> e = move ? platform::move_no_replace(other_case, to)
                                        : platform::rename_no_replace(other_case, to);
    EXPECT_EQ(e ? e->message : "done",
              quote_path(other_case) +
                  " opened 'memo.txt', another entry than the one listed; nothing was done");
    EXPECT_EQ(literal_tree("top"), untouched);
  }
  // Held by another program that lets others only read it, the file cannot be renamed, and a
  // move copies it instead: the copy, too, is made only of the listed file.
  {
    const testing::HeldFile held(path("top\\memo.txt"), testing::Sharing::Read);
    ASSERT_TRUE(held.ok()) << held.why();
    const std::optional<Error> e = platform::move_no_replace(other_case, path("top\\to\\MEMO.TXT"));
    EXPECT_EQ(e ? e->message : "done",
              quote_path(other_case) +
                  " opened 'memo.txt', another entry than the one listed; nothing was done");
  }
  EXPECT_EQ(literal_tree("top"), untouched);
}

// New names that other programs could not use are refused with the true reason: a device's
// name (which a plain path opens as the device), and one longer than the 255 UTF-16 units a name
// may hold, counted in units and not in bytes or characters.
TEST(NewNameRulesWindows, DeviceNamesAndLengthAreRefused) {
  const std::string device = "new name is the name of a device";
  const std::string too_long = "new name is longer than 255 characters, the most a name may have";
  std::string emoji;  // U+1F600, two UTF-16 units, four bytes
  for (int i = 0; i < 126; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string accented;  // U+00E9, one unit, two bytes
  for (int i = 0; i < 251; ++i) accented += "\xC3\xA9";
  const struct {
    std::string name;
    std::optional<std::string> refused;
  } kCases[] = {
      {"CON", device},
      {"con", device},
      {"NUL.txt", device},
      {"aux.tar.gz", device},
      {"nul .txt", device},
      {"COM1.pdf", device},
      {"lpt9", device},
      {"COM0", device},
      {"LPT\xC2\xB9.txt", device},  // LPT¹
      {"CONIN$", device},
      {"conout$.log", device},
      {"CONSOLE", std::nullopt},
      {"nul_", std::nullopt},
      {"COM10", std::nullopt},
      {"LPT", std::nullopt},
      {"xNUL.txt", std::nullopt},
      {"auxiliary.txt", std::nullopt},
      {"a.NUL", std::nullopt},
      {".con", std::nullopt},
      {std::string(251, 'x') + ".txt", std::nullopt},
      {std::string(252, 'x') + ".txt", too_long},
      {emoji + ".txt", too_long},                // 130 characters, 256 units
      {emoji.substr(4) + ".txt", std::nullopt},  // 254 units
      {accented + ".txt", std::nullopt},         // 506 bytes, 255 units
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const std::optional<std::string_view> refused = platform::refused_name(c.name);
    EXPECT_EQ(refused ? std::optional<std::string>(*refused) : std::nullopt, c.refused);
  }
}

TEST_F(NamesWindowsTest, RenamesToADeviceNameOrAnOverlongNameAreRefusedWithThatReason) {
  const struct {
    std::string replacement;
    std::string error;
  } kCases[] = {
      {"a->NUL", "new name is the name of a device: 'NUL.txt'"},
      {"a->aux", "new name is the name of a device: 'aux.txt'"},
      {"a->" + std::string(252, 'x'),
       "new name is longer than 255 characters, the most a name may have: '" +
           std::string(252, 'x') + ".txt'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.replacement.substr(0, 10));
    const std::string folder = std::string("case") + std::to_string(&c - kCases);
    make_literal_dir(folder);
    make_literal_file(folder + "\\a.txt", "A");
    const RenameResult r = fm.bulk_rename(path(folder), "replace", c.replacement);
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.errors, Strings{"Failed to rename a.txt: " + c.error});
    EXPECT_EQ(literal_tree(folder), Strings{"a.txt=A"});
  }
  EXPECT_FALSE(exists("operations.log"));
}

// A tree deeper than 400 characters, with a 250-character file name at its bottom, renames
// (plain and deep) and organizes completely, by paths far past MAX_PATH.
TEST_F(NamesWindowsTest, TreeDeeperThanMaxPathIsListedAndActedOnWhole) {
  const std::string long_name = std::string(246, 'n') + ".txt";  // 250 characters
  const std::string renamed_long = std::string(246, 'm') + ".txt";
  std::string deep = "t";
  make_literal_dir(deep);
  for (int level = 0; level < 5; ++level) {
    deep += "\\" + std::string(90, static_cast<char>('a' + level));
    make_literal_dir(deep);
    make_literal_file(deep + "\\f" + std::to_string(level) + ".txt",
                      "level " + std::to_string(level));
  }
  make_literal_file(deep + "\\" + long_name, "long");
  ASSERT_GT(path(deep + "\\" + long_name).size(), 700u);

  // Plain: the bottom folder alone.
  const RenameResult plain = fm.bulk_rename(path(deep), "replace", "n->m");
  EXPECT_EQ(plain.errors, Strings{});
  EXPECT_EQ(plain.success, 1);
  EXPECT_EQ(read_literal(deep + "\\" + renamed_long), "long");

  const OrganizeResult o = fm.organize_files(path(deep));
  EXPECT_EQ(o.errors, Strings{});
  EXPECT_EQ(o.moved, 2);
  EXPECT_EQ(literal_tree(deep), (Strings{"documents/", "documents/f4.txt=level 4",
                                         "documents/" + renamed_long + "=long"}));
  EXPECT_EQ(log_messages(),
            (Strings{"Renamed: " + long_name + " -> " + renamed_long, "Moved: f4.txt -> documents/",
                     "Moved: " + renamed_long + " -> documents/"}));

  // Deep, from the top: every file of every level, each in its own folder.
  const RenameResult all = fm.bulk_rename(path("t"), "sequence", "Trip", true);
  EXPECT_EQ(all.errors, Strings{});
  EXPECT_EQ(all.success, 6);
  Strings contents;
  for (const std::string& entry : literal_tree("t")) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::size_t slash = entry.rfind('/', eq);
    EXPECT_TRUE(entry.substr(slash + 1).starts_with("Trip_00")) << entry;
    contents.push_back(entry.substr(eq + 1));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (Strings{"level 0", "level 1", "level 2", "level 3", "level 4", "long"}));
}

// Reasons and log lines name the folder as the caller gave it, never in the form handed to the
// system.
TEST_F(NamesWindowsTest, ReasonsKeepTheFolderAsGiven) {
  const std::string given = root() + "/gone./";
  const OrganizeResult r = fm.organize_files(given);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("Operation failed: [WinError ")) << r.errors[0];
  EXPECT_TRUE(r.errors[0].ends_with(": " + quote_path(given))) << r.errors[0];

  make_literal_dir("top");
  make_literal_file("top\\a.txt", "A");
  make_literal_file("top\\b.txt", "B");
  const std::string folder = root() + "/top/";
  const RenameResult renamed = fm.bulk_rename(folder, "replace", "a->b");
  EXPECT_EQ(renamed.errors, Strings{"Target exists: b.txt"});
  const std::optional<Error> e = platform::rename_no_replace(folder + "a.txt", folder + "b.txt");
  EXPECT_EQ(e ? e->message.substr(e->message.find(": ")) : "done",
            ": " + quote_path(folder + "a.txt") + " -> " + quote_path(folder + "b.txt"));
}

}  // namespace
}  // namespace quorvel
