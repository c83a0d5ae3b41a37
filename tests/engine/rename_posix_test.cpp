// Bulk rename on Linux: links, rights, names Windows cannot hold, and no descriptor left.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/reliability/readback.h"
#include "tests/support/host.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

class RenamePosixTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

// ".." names the folder above, which exists. (Windows refuses the name, as one ending in a dot.)
TEST_F(RenamePosixTest, DotDotIsTaken) {
  make_file("top/x.txt", "x");
  RenameResult r = fm.bulk_rename(path("top"), "replace", "x.txt->..");
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(r.errors, Strings{"Target exists: .."});
  EXPECT_EQ(names("top"), Strings{"x.txt"});
}

TEST_F(RenamePosixTest, LinksAreRenamedAsLinksAndNeverReplaced) {
  make_file("target.txt", "T");
  make_dir("top");
  make_symlink(path("target.txt"), "top/link.txt");
  RenameResult r = fm.bulk_rename(path("top"), "replace", "link->renamed");
  EXPECT_EQ(r.success, 1);
  EXPECT_TRUE(fs::is_symlink(path("top/renamed.txt")));
  EXPECT_EQ(read("target.txt"), "T");

  // A dangling link holds the new name: the existence test cannot see it, the rename must.
  make_file("top2/a.txt", "A");
  make_symlink(path("nowhere"), "top2/b.txt");
  RenameResult r2 = fm.bulk_rename(path("top2"), "replace", "a->b");
  EXPECT_EQ(r2.success, 0);
  EXPECT_EQ(r2.errors, (Strings{"Failed to rename a.txt: [Errno 17] File exists: '" +
                                path("top2/a.txt") + "' -> '" + path("top2/b.txt") + "'"}));
  EXPECT_EQ(read("top2/a.txt"), "A");
  EXPECT_TRUE(fs::is_symlink(path("top2/b.txt")));
}

TEST_F(RenamePosixTest, PermissionDeniedIsOneEntryAndTheRunGoesOn) {
  make_file("top/locked/a.txt");
  make_file("top/open/b.txt");
  testing::open_to_all(root());
  ::chmod(path("top/locked").c_str(), 0555);
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  RenameResult r = fm.bulk_rename(path("top"), "replace", ".txt->.md", true);
  EXPECT_EQ(r.success, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Failed to rename a.txt: [Errno 13] Permission denied: '" +
                             path("top/locked/a.txt") + "' -> '" + path("top/locked/a.md") + "'");
  EXPECT_TRUE(exists("top/open/b.md"));
}

TEST_F(RenamePosixTest, NamesWithControlCharactersStayOnOneLogLine) {
  make_file("top/a\nb\t.txt");
  make_file("top2/bad\xff.txt");
  RenameResult r = fm.bulk_rename(path("top"), "replace", "a->c");
  EXPECT_EQ(r.success, 1);
  EXPECT_TRUE(exists("top/c\nb\t.txt"));
  EXPECT_EQ(log_messages(), Strings{"Renamed: a\\nb\\t.txt -> c\\nb\\t.txt"});

  // Bytes that are not UTF-8 cannot go into the log: renamed all the same, and said so.
  RenameResult r2 = fm.bulk_rename(path("top2"), "replace", "bad->good");
  EXPECT_EQ(r2.success, 1);
  ASSERT_EQ(r2.errors.size(), 1u);
  EXPECT_TRUE(r2.errors[0].starts_with("Log failed after renaming bad\xff.txt -> good\xff.txt: "))
      << r2.errors[0];
  EXPECT_TRUE(exists("top2/good\xff.txt"));
  EXPECT_EQ(log_lines().size(), 1u);
}

// "{head}{name}{tail}" read back to the name as the log escapes it; "" with a failure when the
// line is not of that form.
std::string logged_name(const std::string& line, const std::string& head, const std::string& tail) {
  const bool framed =
      line.size() >= head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
  EXPECT_TRUE(framed) << line;
  if (!framed) return "";
  const std::optional<std::string> name = reliability::unescape_log_name(
      std::string_view(line).substr(head.size(), line.size() - head.size() - tail.size()));
  EXPECT_TRUE(name) << line;
  return name.value_or("");
}

// Every name gives a log line of its own, which reads back to the name: the log doubles a
// backslash, so "a\nb.txt" (a backslash and an n) and "a", a line feed, "b.txt" no longer log
// alike.
TEST_F(RenamePosixTest, EveryNameGivesItsOwnLogLineThatReadsBack) {
  const std::set<std::string> kNames = {"a\nb.txt",        "a\\nb.txt",    "tab\there.txt",
                                        "back\\slash.txt", "cr\rhere.txt", "all\n\t\\\\n\r.txt"};
  for (const std::string& name : kNames) make_file("top/" + name);
  const RenameResult r = fm.bulk_rename(path("top"), "date_prefix", "");
  EXPECT_EQ(r.success, static_cast<int>(kNames.size()));
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const OrganizeResult o = fm.organize_files(path("top"));
  EXPECT_EQ(o.moved, static_cast<int>(kNames.size()));

  const Strings lines = log_messages();
  ASSERT_EQ(lines.size(), 2 * kNames.size());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size())
      << "two names gave the same line";
  std::set<std::string> renamed, moved;
  const std::string prefix = testing::today() + "_";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    ASSERT_EQ(line.find(" -> ", arrow + 1), std::string::npos) << line;
    const std::string old_name = logged_name(line.substr(0, arrow), "Renamed: ", "");
    EXPECT_EQ(logged_name(line.substr(arrow), " -> ", ""), prefix + old_name) << line;
    renamed.insert(old_name);
    moved.insert(logged_name(lines[kNames.size() + i], "Moved: ", " -> documents/"));
  }
  EXPECT_EQ(renamed, kNames);
  std::set<std::string> expected_moved;
  for (const std::string& name : kNames) expected_moved.insert(prefix + name);
  EXPECT_EQ(moved, expected_moved);
}

TEST_F(RenamePosixTest, OuterFailureWhoseLogLineFailsTooReachesTheCaller) {
  make_file("top/a.txt");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // No descriptor left: neither the folder nor the log can be opened.
  std::vector<int> held;
  for (int fd; (fd = ::dup(2)) >= 0;) held.push_back(fd);
  std::exception_ptr thrown;
  try {
    fm.bulk_rename(path("top"), "sequence", "T");
  } catch (...) {
    thrown = std::current_exception();  // looked at once descriptors are back
  }
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string what;
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const LogError& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "[Errno 24] Too many open files: 'operations.log'");
  EXPECT_EQ(names("top"), Strings{"a.txt"});
}

}  // namespace
}  // namespace quorvel
