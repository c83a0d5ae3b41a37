// Hostile names: line breaks, tabs and other control characters, bytes that are not UTF-8,
// leading dashes, quotes of both kinds, backslashes, Tcl's special characters, 255-byte names
// and paths near 4,096 bytes. The engine renames and moves them like any other name, and every
// log line and every entry stays one line that shows the name.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/naming.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/readback.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Entries = std::vector<std::string>;

struct HostileName {
  const char* label;  // a short name for the case, which test lists show
  std::string name;
  std::string shown;  // how the name reads inside an entry
  const char* category;
  std::string logged = {};  // how it reads inside a log line, when not as in an entry

  const std::string& in_log() const { return logged.empty() ? shown : logged; }
};

const HostileName kNames[] = {
    {"line_break", "line\nbreak.txt", "line\\nbreak.txt", "documents"},
    {"leading_line_break", "\nleading.jpg", "\\nleading.jpg", "images"},
    {"tab", "tab\tname.jpg", "tab\\tname.jpg", "images"},
    {"carriage_return", "cr\rname.pdf", "cr\\rname.pdf", "documents"},
    {"bell", "bell\a.mp3", "bell\\x07.mp3", "audio"},
    {"escape_sequence", "\x1b[31mred.txt", "\\x1b[31mred.txt", "documents"},
    {"delete", "del\x7f.zip", "del\\x7f.zip", "archives"},
    {"c1_control", "c1\xc2\x85.mp4", "c1\\x85.mp4", "videos"},
    {"line_and_paragraph_separators", "sep\xe2\x80\xa8par\xe2\x80\xa9.txt",
     "sep\\u2028par\\u2029.txt", "documents"},
    {"leading_dash", "-rf.txt", "-rf.txt", "documents"},
    {"option_like", "--help", "--help", "others"},
    {"single_quote", "it's.txt", "it's.txt", "documents"},
    {"double_quotes", "say \"hi\".jpg", "say \"hi\".jpg", "images"},
    {"both_quotes", "both'\".png", "both'\".png", "images"},
    // The log doubles a backslash, so that an escape there is always one it wrote.
    {"backslash", "back\\slash.txt", "back\\slash.txt", "documents", "back\\\\slash.txt"},
    {"trailing_backslash", "trailing\\", "trailing\\", "others", "trailing\\\\"},
    {"backslash_n", "not\\nbroken.txt", "not\\nbroken.txt", "documents", "not\\\\nbroken.txt"},
    {"tcl_command", "[exec rm -rf ~].txt", "[exec rm -rf ~].txt", "documents"},
    {"tcl_variable_and_braces", "$env(HOME) {brace ;semi}.pdf", "$env(HOME) {brace ;semi}.pdf",
     "documents"},
    {"unbalanced_brace", "{unbalanced.txt", "{unbalanced.txt", "documents"},
    {"printf_formats", "%s%n%x.txt", "%s%n%x.txt", "documents"},
    {"outer_spaces", " spaces .txt ", " spaces .txt ", "others"},
    {"emoji", "\xf0\x9f\x98\x80 grin.jpg", "\xf0\x9f\x98\x80 grin.jpg", "images"},
    {"zero_width_space", "\xe2\x80\x8bzero width.gif", "\xe2\x80\x8bzero width.gif", "images"},
    {"trailing_line_separator", "clip.mp4\xe2\x80\xa8", "clip.mp4\\u2028", "others"},
    {"name_of_255_bytes", std::string(251, 'n') + ".txt", std::string(251, 'n') + ".txt",
     "documents"},
};

// Bytes that are not UTF-8 cannot go into the log, which is UTF-8: the move is still made and
// counted, and its entry says the line could not be written.
const HostileName kNotUtf8[] = {
    {"bytes_ff_fe", "\xff\xfe.png", "\xff\xfe.png", "images"},
    {"latin1", "latin1 caf\xe9.txt", "latin1 caf\xe9.txt", "documents"},
    {"cut_sequence", "cut \xe2\x82.jpg", "cut \xe2\x82.jpg", "images"},
};

void PrintTo(const HostileName& h, std::ostream* os) { *os << h.label; }

bool one_line(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; });
}

class HostileNames : public testing::TempDirTest,
                     public ::testing::WithParamInterface<HostileName> {
 protected:
  std::vector<std::string> messages() {
    const LogReport log = check_log(path("operations.log"));
    EXPECT_TRUE(log.malformed.empty()) << log.malformed.front();
    EXPECT_TRUE(log.ends_whole);
    return log.messages;
  }
};

TEST_P(HostileNames, RenamedMovedAndReportedOnOneLine) {
  const HostileName& h = GetParam();
  FileManager fm;
  write_file(path("folder/" + h.name), "first");
  const bool fits = h.name.size() + 11 <= 255;  // room for a date prefix

  if (fits) {
    const RenameResult there = fm.bulk_rename("folder", "date_prefix", "");
    EXPECT_EQ(there.success, 1);
    EXPECT_TRUE(there.errors.empty()) << there.errors.front();
    const Entries now = names("folder");
    ASSERT_EQ(now.size(), 1u);
    const std::string date = now[0].substr(0, 10);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << now[0];
    EXPECT_EQ(now[0], date + "_" + h.name);
    const RenameResult back = fm.bulk_rename("folder", "replace", date + "_->");
    EXPECT_EQ(back.success, 1);
    EXPECT_EQ(names("folder"), Entries{h.name});
    EXPECT_EQ(messages(), (Entries{"Renamed: " + h.in_log() + " -> " + date + "_" + h.in_log(),
                                   "Renamed: " + date + "_" + h.in_log() + " -> " + h.in_log()}));
  }

  // A new name that would reach another folder is refused; its entry quotes it so that it reads
  // back to the exact bytes.
  const std::string across = apply_naming_pattern(h.name, "replace", "->/", 1, "");
  const RenameResult refused = fm.bulk_rename("folder", "replace", "->/");
  EXPECT_EQ(refused.success, 0);
  ASSERT_EQ(refused.errors.size(), 1u);
  const std::string head = "Failed to rename " + h.shown + ": new name holds a path separator: ";
  ASSERT_EQ(refused.errors[0].substr(0, head.size()), head) << refused.errors[0];
  std::size_t pos = head.size();
  EXPECT_EQ(unquote(refused.errors[0], pos), across) << refused.errors[0];
  EXPECT_EQ(pos, refused.errors[0].size());
  EXPECT_TRUE(one_line(refused.errors[0]));

  const OrganizeResult moved = fm.organize_files("folder");
  EXPECT_EQ(moved.moved, 1);
  EXPECT_TRUE(moved.errors.empty()) << moved.errors.front();
  EXPECT_EQ(read_file(path("folder/" + std::string(h.category) + "/" + h.name)), "first");
  EXPECT_EQ(messages().back(), "Moved: " + h.in_log() + " -> " + h.category + "/");

  write_file(path("folder/" + h.name), "second");
  const OrganizeResult taken = fm.organize_files("folder");
  EXPECT_EQ(taken.moved, 0);
  EXPECT_EQ(taken.errors, Entries{"Target exists: " + std::string(h.category) + "/" + h.shown});
  EXPECT_EQ(read_file(path("folder/" + h.name)), "second");
  EXPECT_EQ(read_file(path("folder/" + std::string(h.category) + "/" + h.name)), "first");
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, ::testing::ValuesIn(kNames));

class NotUtf8Names : public HostileNames {};

TEST_P(NotUtf8Names, MovedAndCountedThoughTheLogCannotTakeThem) {
  const HostileName& h = GetParam();
  FileManager fm;
  write_file(path("folder/" + h.name), "first");
  const RenameResult renamed = fm.bulk_rename("folder", "replace", ".->-.");
  const std::string new_name = apply_naming_pattern(h.name, "replace", ".->-.", 1, "");
  EXPECT_EQ(renamed.success, 1);
  EXPECT_EQ(names("folder"), Entries{new_name});
  ASSERT_EQ(renamed.errors.size(), 1u);
  EXPECT_EQ(renamed.errors[0].rfind("Log failed after renaming " + h.shown + " -> ", 0), 0u)
      << renamed.errors[0];
  EXPECT_TRUE(one_line(renamed.errors[0]));

  const OrganizeResult moved = fm.organize_files("folder");
  EXPECT_EQ(moved.moved, 1);
  ASSERT_EQ(moved.errors.size(), 1u);
  EXPECT_EQ(moved.errors[0].rfind("Log failed after moving ", 0), 0u) << moved.errors[0];
  EXPECT_EQ(read_file(path("folder/" + std::string(h.category) + "/" + new_name)), "first");
  EXPECT_TRUE(messages().empty()) << "a line that is not UTF-8 went into the log";
}

INSTANTIATE_TEST_SUITE_P(Names, NotUtf8Names, ::testing::ValuesIn(kNotUtf8));

// A relative folder path of exactly length bytes, made of long components.
std::string long_path(std::size_t length) {
  std::string p = "d";
  while (p.size() < length) {
    const std::size_t room = length - p.size() - 1;
    p += "/" + std::string(std::min<std::size_t>(room, 200), 'd');
  }
  return p;
}

TEST_F(HostileNames, PathsNearTheSystemLimit) {
  // Paths are at most 4,095 bytes: "D/c.txt" just fits, a longer new name does not.
  const std::string deep = long_path(4088);
  fs::create_directories(deep);
  write_file((deep + "/c.txt"), "C");
  write_file((deep + "/a.txt"), "A");
  // One folder further down, a file whose path is past the limit.
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  fs::create_directory("beyond");
  write_file("beyond/b.txt", "B");
  ASSERT_EQ(::chdir(root().c_str()), 0);

  FileManager fm;
  const RenameResult r = fm.bulk_rename(deep, "replace", "c->e");
  EXPECT_EQ(r.success, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(messages(), Entries{"Renamed: c.txt -> e.txt"});

  const RenameResult longer = fm.bulk_rename(deep, "replace", "a->aaaa");
  EXPECT_EQ(longer.errors, Entries{"Failed to rename a.txt: [Errno 36] File name too long: '" +
                                   deep + "/a.txt' -> '" + deep + "/aaaa.txt'"});

  // The deep listing reaches the file, whose path is past the limit: its rename fails.
  const RenameResult whole_tree = fm.bulk_rename("d", "replace", "b->z", true);
  EXPECT_EQ(whole_tree.success, 0);
  EXPECT_EQ(whole_tree.errors, Entries{"Failed to rename b.txt: [Errno 36] File name too long: '" +
                                       deep + "/beyond/b.txt' -> '" + deep + "/beyond/z.txt'"});

  const OrganizeResult o = fm.organize_files(deep);
  EXPECT_EQ(o.moved, 0);
  ASSERT_EQ(o.errors.size(), 2u);
  for (const std::string& e : o.errors) {
    EXPECT_NE(e.find(": [Errno 36] File name too long: '" + deep + "/documents"), std::string::npos)
        << e.substr(0, 80) << "...";
  }
  EXPECT_EQ(read_file((deep + "/a.txt")), "A");
  EXPECT_EQ(read_file((deep + "/e.txt")), "C");
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  EXPECT_EQ(read_file("beyond/b.txt"), "B");
  fs::remove_all("beyond");  // the temporary folder's removal could not reach it
  ASSERT_EQ(::chdir(root().c_str()), 0);
  EXPECT_EQ(messages().size(), 1u);
}

}  // namespace
}  // namespace quorvel::reliability
