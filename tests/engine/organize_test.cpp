// Organize by file type on real folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

// Fills a folder, runs organize_files on it and compares the returned count and errors with the
// tree and the log. A file that cannot be moved adds an error and the run goes on, while a folder
// that cannot be listed ends the run with a single error. Files are handled in the order the
// system lists them, so tests with several errors sort them first, and the one test that depends
// on the order asks for a folder that keeps it. Several tests put a folder at "operations.log" to
// make logging fail.
class OrganizeTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

TEST_F(OrganizeTest, EachFileLandsInItsCategory) {
  const Strings files = {"photo.JPG", "report.Docx", "archive.tar.gz", "backup.tgz",
                         "README",    ".bashrc",     ".hidden.png",    "..png"};
  // Each file holds its own name, so a mix-up between files would show in the content as well.
  for (const std::string& f : files) make_file("top/" + f, f);
  // Files in subfolders are left alone; this one must still be in place after the run.
  make_file("top/sub/keep.txt");

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 8);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(
      tree("top"),
      (Strings{"archives/", "archives/archive.tar.gz", "documents/", "documents/report.Docx",
               "images/", "images/..png", "images/.hidden.png", "images/photo.JPG", "others/",
               "others/.bashrc", "others/README", "others/backup.tgz", "sub/", "sub/keep.txt"}));
  EXPECT_EQ(read("top/images/photo.JPG"), "photo.JPG");
  EXPECT_EQ(log_messages().size(), 8u);
  EXPECT_EQ(log_messages()[0].substr(0, 7), "Moved: ");

  // After the first run "top" holds nothing but folders, so a second run finds no file to move and
  // adds no line to the log.
  OrganizeResult again = fm.organize_files(path("top"));
  EXPECT_EQ(again.moved, 0);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(log_messages().size(), 8u);
}

// A move puts its source aside under a hidden name of its own before removing it, and copies
// under another: a run never organizes such files. A copy's temporary that no live run holds is
// cleared; a name put aside that says nothing of the file's name stays where it is. Other hidden
// names, and a user's names that hold the work names further in, are organized as usual.
TEST_F(OrganizeTest, TheEnginesOwnWorkNamesAreNeverOrganized) {
  const Strings files = {".quorvel-remove-Ab12Cd", ".quorvel-move-Xy34Zw", ".quorvel-notes.txt",
                         "notes.quorvel-move-draft.txt", "x.quorvel-remove-Ab12Cd.jpg"};
  for (const std::string& f : files) make_file("top/" + f, f);
  OrganizeResult r = fm.organize_files(path("top"));
  // The three are .quorvel-notes.txt, notes.quorvel-move-draft.txt and
  // x.quorvel-remove-Ab12Cd.jpg. The cleared .quorvel-move-Xy34Zw is neither counted as moved nor
  // reported as an error.
  EXPECT_EQ(r.moved, 3);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(tree("top"),
            (Strings{".quorvel-remove-Ab12Cd", "documents/", "documents/.quorvel-notes.txt",
                     "documents/notes.quorvel-move-draft.txt", "images/",
                     "images/x.quorvel-remove-Ab12Cd.jpg"}));
}

TEST_F(OrganizeTest, NothingToDoCreatesNothing) {
  make_file("top/sub/x.txt");
  make_dir("top/empty");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(tree("top"), (Strings{"empty/", "sub/", "sub/x.txt"}));
  // The log comes into being with its first line, so a run with nothing to report leaves none
  // behind.
  EXPECT_FALSE(exists("operations.log"));
}

TEST_F(OrganizeTest, FolderThatCannotBeListedFailsTheRun) {
  make_file("file.txt");
  const struct {
    std::string folder;
    std::vector<std::string> reasons;  // the system gives one of them
  } kCases[] = {
      {path("missing"), testing::reasons_for(testing::kNoSuchFolder, path("missing"))},
      {path("file.txt"), testing::reasons_for(testing::kNotAFolder, path("file.txt"))},
  };
  Strings logged;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    OrganizeResult r = fm.organize_files(c.folder);
    EXPECT_EQ(r.moved, 0);
    ASSERT_EQ(r.errors.size(), 1u);
    // Cuts at the first ": ", the one that ends the prefix, since the reason may hold more of
    // them. The next check then proves that the prefix was "Operation failed: ".
    const std::string reason = r.errors[0].substr(r.errors[0].find(": ") + 2);
    EXPECT_EQ(r.errors[0], "Operation failed: " + reason);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), reason), c.reasons.end()) << reason;
    // The log gets the same reason as the caller, under "ERROR: " in place of "Operation failed:
    // ".
    logged.push_back("ERROR: " + reason);
  }
  EXPECT_EQ(log_messages(), logged);
  EXPECT_EQ(names(), (Strings{"file.txt", "operations.log"}));
}

TEST_F(OrganizeTest, OuterFailureWithoutALogThrowsTheLogsReason) {
  make_dir("operations.log");
  try {
    // The missing folder would normally come back as an error in the result and as a line in the
    // log. As that line cannot be written, the call throws, and the exception carries the log's
    // reason instead of the folder's.
    fm.organize_files(path("missing"));
    FAIL() << "no exception";
  } catch (const LogError& e) {
    EXPECT_EQ(e.what(), testing::reason_for(testing::kOpenAFolder, "operations.log"));
  }
}

TEST_F(OrganizeTest, EntryWhereACategoryFolderShouldBe) {
  // With no extension this file belongs in "others" itself, so it stands in the way of its own
  // category folder. Both it and z.xyz fail for that reason, while a.png is still moved.
  make_file("top/others", "file named others");
  make_file("top/z.xyz", "z");
  make_file("top/a.png", "a");
  OrganizeResult r = fm.organize_files(path("top"));
  const std::string reason = testing::reason_for(testing::kNameTaken, path("top/others"));
  EXPECT_EQ(r.moved, 1);
  Strings errors = r.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (Strings{"Failed to move others: " + reason, "Failed to move z.xyz: " + reason}));
  EXPECT_EQ(tree("top"), (Strings{"images/", "images/a.png", "others", "z.xyz"}));
}

TEST_F(OrganizeTest, AFileNamedLikeACategoryDependsOnOrder) {
  testing::OrderedFolder mount(path("ordered"));
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  make_dir("ordered/first");
  make_dir("ordered/second");
  // The outcome depends on the listing order, so the test skips when the folder cannot be made to
  // list the files as given here.
  if (!mount.make_files(path("ordered/first"), {"images", "z.png"}) ||
      !mount.make_files(path("ordered/second"), {"b.png", "images"}))
    GTEST_SKIP() << "this folder cannot be made to list the files in the order needed";

  // "images" comes first and moves to others/images, which frees its name for the folder that
  // z.png needs.
  OrganizeResult first = fm.organize_files(path("ordered/first"));
  EXPECT_EQ(first.moved, 2);
  EXPECT_EQ(tree("ordered/first"),
            (Strings{"images/", "images/z.png", "others/", "others/images"}));

  // b.png comes first and finds a file where its folder should be, so it fails. "images" moves
  // away right after, but b.png is not tried again in this run.
  OrganizeResult second = fm.organize_files(path("ordered/second"));
  EXPECT_EQ(second.moved, 1);
  EXPECT_EQ(second.errors,
            Strings{"Failed to move b.png: " +
                    testing::reason_for(testing::kNameTaken, path("ordered/second/images"))});
  EXPECT_EQ(tree("ordered/second"), (Strings{"b.png", "others/", "others/images"}));
}

TEST_F(OrganizeTest, TakenDestinationIsLeftAlone) {
  make_file("top/a.txt", "new");
  make_file("top/documents/a.txt", "old");
  make_dir("top/documents/b.pdf");  // a folder of that name is taken too
  make_file("top/b.pdf", "b");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  // Sorted because the order of the errors follows the listing, which differs between file
  // systems.
  Strings errors = r.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (Strings{"Target exists: documents/a.txt", "Target exists: documents/b.pdf"}));
  EXPECT_EQ(read("top/a.txt"), "new");
  EXPECT_EQ(read("top/documents/a.txt"), "old");
  // A taken destination is reported to the caller alone and adds no line to the log.
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(OrganizeTest, LogFailureAfterAMoveKeepsTheMoveAndSaysSo) {
  make_file("top/a.txt");
  make_dir("operations.log");
  OrganizeResult r = fm.organize_files(path("top"));
  // The file is already in its new place when the log fails, so it still counts as moved. The
  // failure is added to the errors and not thrown, unlike when the whole run fails and cannot be
  // logged.
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.errors, Strings{"Log failed after moving a.txt -> documents/: " +
                              testing::reason_for(testing::kOpenAFolder, "operations.log")});
  EXPECT_TRUE(exists("top/documents/a.txt"));
}

TEST_F(OrganizeTest, StopRequestedBeforeTheRunTouchesNothing) {
  make_file("top/a.txt");
  std::stop_source stop;
  // The stop is requested before the call, so the run must see it before its first move. The
  // listing below shows that not even the documents folder was made.
  stop.request_stop();
  OrganizeResult r = fm.organize_files(path("top"), stop.get_token());
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(names("top"), Strings{"a.txt"});
}

}  // namespace
}  // namespace quorvel
