// Bulk rename on Linux: links, rights, names Windows cannot hold, and no descriptor left.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_manager.h"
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
