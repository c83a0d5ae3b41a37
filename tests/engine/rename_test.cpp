// Bulk rename on real folders: what is renamed, what is refused, and what the log says.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/file_manager.h"
#include "engine/oplog.h"
#include "engine/platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

// Runs bulk_rename on real files and checks its records of a run against each other: the counts
// and errors it returns, the names on disk and the lines of the operation log. Tests whose outcome
// depends on listing order first ask for a folder with a known order and skip when it cannot be
// had. Each table of cases is run by one loop, which gives every case a folder named by its label.
// Within a test the log lines of successive runs add up, so expected messages cover all runs so
// far.
class RenameTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

constexpr const char* kNoOrder = "this folder cannot be made to list the files in the order needed";

TEST_F(RenameTest, SequenceNumbersFilesInListingOrder) {
  testing::OrderedFolder mount(path("ordered"));
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  // False means that the order cannot be had here, which says nothing about the engine, so the
  // test skips instead of failing.
  if (!mount.make_files(mount.path(), {"a.jpg", "b.jpg", "c.txt"})) GTEST_SKIP() << kNoOrder;

  RenameResult r = fm.bulk_rename(mount.path(), "sequence", "Trip");
  EXPECT_EQ(r.success, 3);
  EXPECT_TRUE(r.errors.empty());
  // One counter serves all extensions: c.txt is the third file and gets 003, not 001 of its own
  // kind, and keeps its .txt.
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
  // Compared whole and in order. A file whose new name equals its old one adds neither an entry
  // here nor to success.
  Strings errors;
  Strings after;
};

// In the first case Trip_002.jpg is second and already bears its new name, so it is passed over
// and x.jpg gets 003. In the second, b.jpg wants Trip_002.jpg while that file is still there; the
// refusal uses up number 2, and Trip_002.jpg itself then becomes Trip_003.jpg. In the third,
// removing "1" turns both 1a.txt and a1.txt into a.txt.
const OrderedCase kOrderedCases[] = {
    {"skipped file still uses its number",
     {"a.jpg", "Trip_002.jpg", "x.jpg"},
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
  testing::OrderedFolder mount(path("ordered"));
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  for (const OrderedCase& c : kOrderedCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = path(std::string("ordered/") + c.label);
    fs::create_directory(testing::fs_path(folder));
    // The skip returns from the whole test, so the cases after this one do not run either.
    if (!mount.make_files(folder, c.files)) GTEST_SKIP() << kNoOrder;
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
  std::string_view replacement;  // may hold a NUL, as typed or pasted
  int success;
  Strings errors;
  Strings after;  // sorted, beside the empty folder "sub"
};

// The replacement works on the whole name, extension included: "report.pdf->" leaves an empty
// name, and "a->sub/" turns a.txt into "sub/.txt". The case with a NUL gives its length, 6,
// because a view made from a plain literal would end at the NUL. Pattern names are matched with
// their case, so "Sequence" renames nothing and reports nothing.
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
    // Cut at the NUL, the name would be another: "x".
    {"a NUL is refused like a separator",
     "a.txt",
     "replace",
     std::string_view("a->x\0y", 6),
     0,
     {"Failed to rename a.txt: new name holds a path separator: 'x\\x00y.txt'"},
     {"a.txt", "sub"}},
    {"a dot name is applied", "photo.jpg", "replace", "photo->", 1, {}, {".jpg", "sub"}},
    {"find text not found", "photo.jpg", "replace", "zzz->y", 0, {}, {"photo.jpg", "sub"}},
    {"unknown pattern", "photo.jpg", "Sequence", "x", 0, {}, {"photo.jpg", "sub"}},
};

TEST_F(RenameTest, OneFileCases) {
  for (const SingleCase& c : kSingleCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = path(c.label);
    make_file(std::string(c.label) + "/" + c.file, "content");
    // The folder must exist for the separator case: "sub/.txt" could then be reached, and a file
    // found in sub below would show that the name was followed.
    make_dir(std::string(c.label) + "/sub");
    RenameResult r = fm.bulk_rename(folder, c.pattern, std::string(c.replacement));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(names(c.label), c.after);
    EXPECT_TRUE(fs::is_empty(testing::fs_path(path(std::string(c.label) + "/sub"))));
  }
}

TEST_F(RenameTest, DatePatternsWriteTodaysDate) {
  make_file("in/report.pdf");
  make_file("in/notes");
  // The date is read before and after both runs. If the two readings agree, the runs used that
  // date as well; a run across midnight could mix two dates.
  const std::string before = format_date(platform::local_now());
  const RenameResult prefixed = fm.bulk_rename(path("in"), "date_prefix", "");
  const RenameResult suffixed = fm.bulk_rename(path("in"), "date_suffix", "v2");
  const std::string today = format_date(platform::local_now());
  if (today != before) GTEST_SKIP() << "the date changed while the test ran";
  EXPECT_EQ(prefixed.success, 2);
  EXPECT_EQ(suffixed.success, 2);
  // The second run works on the names the first one made: report.pdf becomes {today}_report.pdf,
  // then {today}_report_v2_{today}.pdf. The suffix goes before the extension, or at the end for
  // notes, which has none.
  EXPECT_EQ(names("in"),
            (Strings{today + "_notes_v2_" + today, today + "_report_v2_" + today + ".pdf"}));
}

TEST_F(RenameTest, DeepNumberingRunsOnAndFilesStayInTheirFolders) {
  // Two equal trees, so that the flat run cannot change what the deep run finds.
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

  // The trailing slash is deliberate: a folder given with one must work the same. The deep run
  // numbers a.jpg 001 and goes on with 002 in sub, while hidden files and the contents of hidden
  // folders take no number.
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
  // A folder that is not there gives an empty result, not an error entry, and the log file is not
  // even created.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(exists("operations.log"));
}

TEST_F(RenameTest, StopRequestedBeforeTheRunTouchesNothing) {
  make_file("top/a.txt");
  std::stop_source stop;
  // Requested before the token is handed over, so the outcome does not depend on timing.
  stop.request_stop();
  RenameResult r = fm.bulk_rename(path("top"), "sequence", "T", false, stop.get_token());
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(names("top"), Strings{"a.txt"});
}

// The window stops a run when it is closed, also while the run is still taking its deep
// listing: the run returns within a moment, having renamed and logged nothing, however long
// the walk would have gone on.
TEST_F(RenameTest, StopDuringTheDeepListingReturnsAtOnceHavingDoneNothing) {
  std::string why;
  if (!testing::make_linked_folders(path("tree"), why)) GTEST_SKIP() << why;
  const Strings before = names("tree/d1");
  std::stop_source stop;
  // The thread writes r and ended, and they are read only after join(), so they need no lock.
  RenameResult r;
  std::chrono::steady_clock::time_point ended;
  std::thread run([&] {
    r = fm.bulk_rename(path("tree"), "date_prefix", "", true, stop.get_token());
    ended = std::chrono::steady_clock::now();
  });
  // Gives the run time to get into its listing. Should it finish earlier, the ASSERT_GT below
  // fails, since the test would then show nothing about stopping.
  std::this_thread::sleep_for(500ms);
  // Taken before the request, so the measured time covers the whole reaction to it.
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  run.join();
  ASSERT_GT(ended, stopped) << "the run was over before the stop";
  EXPECT_LT(ended - stopped, 1s);
  EXPECT_EQ(r.success, 0);
  // The streamed message is evaluated only when the check fails, and then errors has a front().
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(names("tree/d1"), before);
  EXPECT_FALSE(exists("operations.log"));
}

TEST_F(RenameTest, LogFailureAfterARenameKeepsTheRenameAndSaysSo) {
  make_file("top/a.txt");
  make_dir("operations.log");  // a folder bears the log's name
  RenameResult r = fm.bulk_rename(path("top"), "replace", "a->b");
  // The file counts as a success and still has an entry: the rename comes before its log line and
  // is not undone when that line cannot be written.
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors, (Strings{"Log failed after renaming a.txt -> b.txt: " +
                               testing::reason_for(testing::kOpenAFolder, "operations.log")}));
  EXPECT_TRUE(exists("top/b.txt"));
}

// Where the file system ignores case (NTFS, FAT, exFAT), a name that differs only in case names
// the entry that is there: a case-only rename keeps its name, and A.JPG does not join
// images/a.jpg. Where it does not, both go ahead.
TEST_F(RenameTest, NamesThatDifferOnlyInCase) {
  make_file("probe");
  // Asks the file system itself, by looking up in capitals a file made in small letters, since one
  // platform can have volumes of both kinds.
  const bool ignores_case = exists("PROBE");
  make_file("r/photo.JPG", "p");
  RenameResult renamed = fm.bulk_rename(path("r"), "replace", "JPG->jpg");
  make_file("o/A.JPG", "upper");
  make_file("o/images/a.jpg", "lower");
  OrganizeResult organized = fm.organize_files(path("o"));
  if (ignores_case) {
    EXPECT_EQ(renamed.success, 0);
    EXPECT_EQ(renamed.errors, Strings{"Target exists: photo.jpg"});
    EXPECT_EQ(names("r"), Strings{"photo.JPG"});
    EXPECT_EQ(organized.moved, 0);
    EXPECT_EQ(organized.errors, Strings{"Target exists: images/A.JPG"});
    EXPECT_EQ(tree("o"), (Strings{"A.JPG", "images/", "images/a.jpg"}));
    EXPECT_EQ(read("o/A.JPG"), "upper");
    // Both runs were refused, and a refusal goes into the result's errors, not into the log.
    EXPECT_TRUE(log_messages().empty());
  } else {
    EXPECT_EQ(renamed.success, 1);
    EXPECT_EQ(names("r"), Strings{"photo.jpg"});
    EXPECT_EQ(organized.moved, 1);
    EXPECT_EQ(tree("o"), (Strings{"images/", "images/A.JPG", "images/a.jpg"}));
  }
  // Holds in both branches: whether A.JPG moves or stays, the file already in images keeps its
  // content.
  EXPECT_EQ(read("o/images/a.jpg"), "lower");
}

}  // namespace
}  // namespace quorvel
