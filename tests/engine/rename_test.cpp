// Bulk rename on real folders: what is renamed, what is refused, and what the log says.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/oplog.h"
#include "engine/platform/platform.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

class RenameTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

TEST_F(RenameTest, SequenceNumbersFilesInListingOrder) {
  testing::TmpfsMount mount(path("ordered"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  if (!testing::make_files_in_listing_order(mount.path(), {"a.jpg", "b.jpg", "c.txt"}))
    GTEST_SKIP() << "this tmpfs does not list newest first";

  RenameResult r = fm.bulk_rename(mount.path(), "sequence", "Trip");
  EXPECT_EQ(r.success, 3);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(names("ordered"), (Strings{"Trip_001.jpg", "Trip_002.jpg", "Trip_003.txt"}));
  EXPECT_EQ(log_messages(),
            (Strings{"Renamed: a.jpg -> Trip_001.jpg", "Renamed: b.jpg -> Trip_002.jpg",
                     "Renamed: c.txt -> Trip_003.txt"}));
}

// Cases whose outcome depends on the order of the listing.
struct OrderedCase {
  const char* label;
  Strings files;  // in listing order
  const char* pattern;
  const char* replacement;
  int success;
  Strings errors;
  Strings after;
};

const OrderedCase kOrderedCases[] = {
    {"skipped file still uses its number",
     {"a.jpg", "Trip_002.jpg", "c.jpg"},
     "sequence",
     "Trip",
     2,
     {},
     {"Trip_001.jpg", "Trip_002.jpg", "Trip_003.jpg"}},
    {"nothing is moved out of the way first",
     {"a.jpg", "b.jpg", "Trip_002.jpg"},
     "sequence",
     "Trip",
     2,
     {"Target exists: Trip_002.jpg"},
     {"Trip_001.jpg", "Trip_003.jpg", "b.jpg"}},
    {"two files with one new name: the first wins",
     {"1a.txt", "a1.txt"},
     "replace",
     "1->",
     1,
     {"Target exists: a.txt"},
     {"a.txt", "a1.txt"}},
};

TEST_F(RenameTest, OrderDecidesWhoGetsAName) {
  testing::TmpfsMount mount(path("ordered"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  for (const OrderedCase& c : kOrderedCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = mount.path() + "/" + c.label;
    fs::create_directory(folder);
    if (!testing::make_files_in_listing_order(folder, c.files))
      GTEST_SKIP() << "this tmpfs does not list newest first";
    RenameResult r = fm.bulk_rename(folder, c.pattern, c.replacement);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(names(std::string("ordered/") + c.label), c.after);
  }
}

// Cases of one file each: the new name decides.
struct SingleCase {
  const char* label;
  const char* file;
  const char* pattern;
  const char* replacement;
  int success;
  Strings errors;
  Strings after;  // sorted, beside the empty folder "sub"
};

const SingleCase kSingleCases[] = {
    {"empty new name names the folder itself",
     "report.pdf",
     "replace",
     "report.pdf->",
     0,
     {"Target exists: "},
     {"report.pdf", "sub"}},
    {"a separator is refused, not followed",
     "a.txt",
     "replace",
     "a->sub/",
     0,
     {"Failed to rename a.txt: new name holds a path separator: 'sub/.txt'"},
     {"a.txt", "sub"}},
    {"'..' is taken", "x.txt", "replace", "x.txt->..", 0, {"Target exists: .."}, {"sub", "x.txt"}},
    {"case-only change on a case-sensitive system",
     "photo.JPG",
     "replace",
     "JPG->jpg",
     1,
     {},
     {"photo.jpg", "sub"}},
    {"a dot name is applied", "photo.jpg", "replace", "photo->", 1, {}, {".jpg", "sub"}},
    {"find text not found", "photo.jpg", "replace", "zzz->y", 0, {}, {"photo.jpg", "sub"}},
    {"unknown pattern", "photo.jpg", "Sequence", "x", 0, {}, {"photo.jpg", "sub"}},
};

TEST_F(RenameTest, OneFileCases) {
  for (const SingleCase& c : kSingleCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = path(c.label);
    make_file(std::string(c.label) + "/" + c.file, "content");
    make_dir(std::string(c.label) + "/sub");
    RenameResult r = fm.bulk_rename(folder, c.pattern, c.replacement);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(names(c.label), c.after);
    EXPECT_TRUE(fs::is_empty(path(std::string(c.label) + "/sub")));
  }
}

TEST_F(RenameTest, DatePatternsWriteTodaysDate) {
  make_file("in/report.pdf");
  make_file("in/notes");
  const std::string before = format_date(platform::local_now());
  const RenameResult prefixed = fm.bulk_rename(path("in"), "date_prefix", "");
  const RenameResult suffixed = fm.bulk_rename(path("in"), "date_suffix", "v2");
  const std::string today = format_date(platform::local_now());
  if (today != before) GTEST_SKIP() << "the date changed while the test ran";
  EXPECT_EQ(prefixed.success, 2);
  EXPECT_EQ(suffixed.success, 2);
  EXPECT_EQ(names("in"),
            (Strings{today + "_notes_v2_" + today, today + "_report_v2_" + today + ".pdf"}));
}

TEST_F(RenameTest, DeepNumberingRunsOnAndFilesStayInTheirFolders) {
  for (const char* top : {"flat", "deep"}) {
    make_file(std::string(top) + "/a.jpg", "A");
    make_file(std::string(top) + "/sub/b.jpg", "B");
    make_file(std::string(top) + "/sub/.hidden.jpg", "H");
    make_file(std::string(top) + "/.git/c.jpg", "C");
  }
  RenameResult flat = fm.bulk_rename(path("flat"), "sequence", "Trip", false);
  EXPECT_EQ(flat.success, 1);
  EXPECT_EQ(tree("flat"), (Strings{".git/", ".git/c.jpg", "Trip_001.jpg", "sub/", "sub/.hidden.jpg",
                                   "sub/b.jpg"}));

  RenameResult deep = fm.bulk_rename(path("deep") + "/", "sequence", "Trip", true);
  EXPECT_EQ(deep.success, 2);
  EXPECT_TRUE(deep.errors.empty());
  EXPECT_EQ(tree("deep"), (Strings{".git/", ".git/c.jpg", "Trip_001.jpg", "sub/", "sub/.hidden.jpg",
                                   "sub/Trip_002.jpg"}));
  EXPECT_EQ(read("deep/sub/Trip_002.jpg"), "B");
  // Lines name files without their folders.
  EXPECT_EQ(log_messages(),
            (Strings{"Renamed: a.jpg -> Trip_001.jpg", "Renamed: a.jpg -> Trip_001.jpg",
                     "Renamed: b.jpg -> Trip_002.jpg"}));
}

TEST_F(RenameTest, MissingFolderRenamesNothingAndLogsNothing) {
  RenameResult r = fm.bulk_rename(path("missing"), "sequence", "Trip");
  EXPECT_EQ(r.success, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(exists("operations.log"));
}

TEST_F(RenameTest, LinksAreRenamedAsLinksAndNeverReplaced) {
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

TEST_F(RenameTest, StopRequestedBeforeTheRunTouchesNothing) {
  make_file("top/a.txt");
  std::stop_source stop;
  stop.request_stop();
  RenameResult r = fm.bulk_rename(path("top"), "sequence", "T", false, stop.get_token());
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(names("top"), Strings{"a.txt"});
}

TEST_F(RenameTest, PermissionDeniedIsOneEntryAndTheRunGoesOn) {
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

TEST_F(RenameTest, LogFailureAfterARenameKeepsTheRenameAndSaysSo) {
  make_file("top/a.txt");
  make_dir("operations.log");  // a folder bears the log's name
  RenameResult r = fm.bulk_rename(path("top"), "replace", "a->b");
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors, (Strings{"Log failed after renaming a.txt -> b.txt: [Errno 21] Is a "
                               "directory: 'operations.log'"}));
  EXPECT_TRUE(exists("top/b.txt"));
}

TEST_F(RenameTest, NamesWithControlCharactersStayOnOneLogLine) {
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

TEST_F(RenameTest, OuterFailureWhoseLogLineFailsTooReachesTheCaller) {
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
