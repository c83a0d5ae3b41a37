// Organize by file type on real folders, including moves that must copy across file systems.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

class OrganizeTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

TEST_F(OrganizeTest, EachFileLandsInItsCategory) {
  const Strings files = {"photo.JPG", "report.Docx", "archive.tar.gz", "backup.tgz",
                         "README",    ".bashrc",     ".hidden.png",    "..png",
                         "notes.",    "a.b.",        "clip.mp4 ",      "movie.m\u212av"};
  for (const std::string& f : files) make_file("top/" + f, f);
  make_file("top/sub/keep.txt");

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 12);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(tree("top"),
            (Strings{"archives/", "archives/archive.tar.gz", "documents/", "documents/report.Docx",
                     "images/", "images/..png", "images/.hidden.png", "images/photo.JPG", "others/",
                     "others/.bashrc", "others/README", "others/a.b.", "others/backup.tgz",
                     "others/clip.mp4 ", "others/notes.", "sub/", "sub/keep.txt", "videos/",
                     "videos/movie.m\u212av"}));
  EXPECT_EQ(read("top/images/photo.JPG"), "photo.JPG");
  EXPECT_EQ(log_messages().size(), 12u);
  EXPECT_EQ(log_messages()[0].substr(0, 7), "Moved: ");

  OrganizeResult again = fm.organize_files(path("top"));
  EXPECT_EQ(again.moved, 0);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(log_messages().size(), 12u);
}

TEST_F(OrganizeTest, LogLineNamesFileAndCategory) {
  make_file("top/a\tb.PNG");
  OrganizeResult r = fm.organize_files(path("top") + "/");
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(log_messages(), Strings{"Moved: a\\tb.PNG -> images/"});
  EXPECT_TRUE(exists("top/images/a\tb.PNG"));
}

// A move puts its source aside under a hidden name of its own before removing it, and copies
// under another: a later or a concurrent run leaves such files where they are. Other hidden
// names are organized as usual.
TEST_F(OrganizeTest, TheEnginesOwnWorkNamesStayWhereTheyAre) {
  const Strings files = {".quorvel-remove-Ab12Cd", ".quorvel-move-Xy34Zw", ".quorvel-notes.txt"};
  for (const std::string& f : files) make_file("top/" + f, f);
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(tree("top"), (Strings{".quorvel-move-Xy34Zw", ".quorvel-remove-Ab12Cd", "documents/",
                                  "documents/.quorvel-notes.txt"}));
}

TEST_F(OrganizeTest, NothingToDoCreatesNothing) {
  make_file("top/sub/x.txt");
  make_dir("top/empty");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(tree("top"), (Strings{"empty/", "sub/", "sub/x.txt"}));
  EXPECT_FALSE(exists("operations.log"));
}

TEST_F(OrganizeTest, FolderThatCannotBeListedFailsTheRun) {
  make_file("file.txt");
  const struct {
    std::string folder;
    std::string reason;
  } kCases[] = {
      {path("missing"), "[Errno 2] No such file or directory: '" + path("missing") + "'"},
      {path("file.txt"), "[Errno 20] Not a directory: '" + path("file.txt") + "'"},
  };
  Strings logged;
  for (const auto& c : kCases) {
    OrganizeResult r = fm.organize_files(c.folder);
    EXPECT_EQ(r.moved, 0);
    EXPECT_EQ(r.errors, Strings{"Operation failed: " + c.reason});
    logged.push_back("ERROR: " + c.reason);
  }
  EXPECT_EQ(log_messages(), logged);
  EXPECT_EQ(names(), (Strings{"file.txt", "operations.log"}));
}

TEST_F(OrganizeTest, OuterFailureWithoutALogThrowsTheLogsReason) {
  make_dir("operations.log");
  try {
    fm.organize_files(path("missing"));
    FAIL() << "no exception";
  } catch (const LogError& e) {
    EXPECT_STREQ(e.what(), "[Errno 21] Is a directory: 'operations.log'");
  }
}

TEST_F(OrganizeTest, EntryWhereACategoryFolderShouldBe) {
  make_file("top/others", "file named others");
  make_file("top/z.xyz", "z");
  make_file("top/a.png", "a");
  OrganizeResult r = fm.organize_files(path("top"));
  const std::string reason = "[Errno 17] File exists: '" + path("top/others") + "'";
  EXPECT_EQ(r.moved, 1);
  Strings errors = r.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (Strings{"Failed to move others: " + reason, "Failed to move z.xyz: " + reason}));
  EXPECT_EQ(tree("top"), (Strings{"images/", "images/a.png", "others", "z.xyz"}));
}

TEST_F(OrganizeTest, AFileNamedLikeACategoryDependsOnOrder) {
  testing::TmpfsMount mount(path("ordered"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  fs::create_directories(mount.path() + "/first");
  fs::create_directories(mount.path() + "/second");
  if (!testing::make_files_in_listing_order(mount.path() + "/first", {"images", "b.png"}) ||
      !testing::make_files_in_listing_order(mount.path() + "/second", {"b.png", "images"}))
    GTEST_SKIP() << "this tmpfs does not list newest first";

  OrganizeResult first = fm.organize_files(mount.path() + "/first");
  EXPECT_EQ(first.moved, 2);
  EXPECT_EQ(tree("ordered/first"),
            (Strings{"images/", "images/b.png", "others/", "others/images"}));

  OrganizeResult second = fm.organize_files(mount.path() + "/second");
  EXPECT_EQ(second.moved, 1);
  EXPECT_EQ(second.errors, Strings{"Failed to move b.png: [Errno 17] File exists: '" +
                                   mount.path() + "/second/images'"});
  EXPECT_EQ(tree("ordered/second"), (Strings{"b.png", "others/", "others/images"}));
}

TEST_F(OrganizeTest, TakenDestinationIsLeftAlone) {
  make_file("top/a.txt", "new");
  make_file("top/documents/a.txt", "old");
  make_file("top/b.pdf", "b");
  make_symlink(path("nowhere"), "top/documents/b.pdf");  // a dangling link counts as taken
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  Strings errors = r.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (Strings{"Target exists: documents/a.txt", "Target exists: documents/b.pdf"}));
  EXPECT_EQ(read("top/a.txt"), "new");
  EXPECT_EQ(read("top/documents/a.txt"), "old");
}

TEST_F(OrganizeTest, LinksMoveAsLinksAndOnlyWhenTheyLeadToAFile) {
  make_file("data/real.pdf", "R");
  make_dir("data/folder");
  make_dir("top");
  make_symlink(path("data/real.pdf"), "top/lnk.pdf");
  make_symlink(path("nowhere.pdf"), "top/dangling.pdf");
  make_symlink(path("data/folder"), "top/folder.pdf");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(fs::is_symlink(path("top/documents/lnk.pdf")));
  EXPECT_EQ(fs::read_symlink(path("top/documents/lnk.pdf")), path("data/real.pdf"));
  EXPECT_EQ(names("top"), (Strings{"dangling.pdf", "documents", "folder.pdf"}));
  EXPECT_EQ(read("data/real.pdf"), "R");
}

TEST_F(OrganizeTest, LogFailureAfterAMoveKeepsTheMoveAndSaysSo) {
  make_file("top/a.txt");
  make_dir("operations.log");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.errors, Strings{"Log failed after moving a.txt -> documents/: [Errno 21] Is a "
                              "directory: 'operations.log'"});
  EXPECT_TRUE(exists("top/documents/a.txt"));
}

// A category folder that is a link to another file system: the move must copy.
class CrossDeviceTest : public OrganizeTest {
 protected:
  void SetUp() override {
    OrganizeTest::SetUp();
    mount_.emplace(path("other"), size_, read_only_);
    if (!mount_->ok()) GTEST_SKIP() << mount_->why();
    make_dir("top");
    make_symlink(mount_->path(), "top/documents");
    make_symlink(mount_->path(), "top/images");
  }
  std::size_t size_ = 8 << 20;
  bool read_only_ = false;
  std::optional<testing::TmpfsMount> mount_;
};

TEST_F(CrossDeviceTest, CopyKeepsContentModeTimesAndAttributes) {
  std::string content(3 << 20, 'q');
  content += "end";
  make_file("top/big.txt", content);
  ::chmod(path("top/big.txt").c_str(), 0640);
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("top/big.txt").c_str(), times, 0), 0);
  const bool xattrs = testing::set_xattr(path("top/big.txt"), "user.note", "kept");
  make_dir("elsewhere");
  make_file("elsewhere/pic.png", "P");
  make_symlink("../elsewhere/pic.png", "top/pic.png");  // a relative link: its text moves unchanged

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 2);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_FALSE(exists("top/big.txt"));
  struct stat st;  // before reading it, which would touch its access time
  ASSERT_EQ(::stat(path("other/big.txt").c_str(), &st), 0);
  EXPECT_EQ(read("other/big.txt"), content);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  if (xattrs) {
    EXPECT_EQ(testing::get_xattr(path("other/big.txt"), "user.note"), "kept");
  }
  EXPECT_EQ(fs::read_symlink(path("other/pic.png")), "../elsewhere/pic.png");
  EXPECT_FALSE(exists("top/pic.png"));
  EXPECT_EQ(names("other"), (Strings{"big.txt", "pic.png"}));  // no temporary left behind
}

class FullCrossDeviceTest : public CrossDeviceTest {
 protected:
  void SetUp() override {
    size_ = 256 << 10;
    CrossDeviceTest::SetUp();
  }
};

TEST_F(FullCrossDeviceTest, DiskFullDuringTheCopyLeavesTheSourceAndNoTemporary) {
  const std::string content(1 << 20, 'z');
  make_file("top/big.pdf", content);
  make_file("top/small.txt", "s");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Failed to move big.pdf: [Errno 28] No space left on device: '" +
                             path("top/big.pdf") + "' -> '" + path("top/documents/big.pdf") + "'");
  EXPECT_EQ(read("top/big.pdf"), content);
  EXPECT_EQ(names("other"), Strings{"small.txt"});
}

class ReadOnlyCrossDeviceTest : public CrossDeviceTest {
 protected:
  void SetUp() override {
    read_only_ = true;
    CrossDeviceTest::SetUp();
  }
};

TEST_F(ReadOnlyCrossDeviceTest, ReadOnlyDestinationFailsEachFileAndKeepsIt) {
  make_file("top/a.txt", "a");
  make_file("top/b.png", "b");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  ASSERT_EQ(r.errors.size(), 2u);
  for (const std::string& e : r.errors)
    EXPECT_NE(e.find("[Errno 30] Read-only file system"), std::string::npos) << e;
  EXPECT_EQ(read("top/a.txt"), "a");
  EXPECT_EQ(read("top/b.png"), "b");
}

TEST_F(OrganizeTest, SourceThatCannotBeRemovedStaysAndItsCopyTooThenTargetExists) {
  testing::TmpfsMount mount(path("other"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  make_file("top/a.txt", "A");
  make_symlink(mount.path(), "top/documents");
  testing::open_to_all(root());
  ::chmod(path("top").c_str(), 0555);  // the file can be read but not removed
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.errors, Strings{"Failed to move a.txt: [Errno 13] Permission denied: '" +
                              path("top/a.txt") + "'"});
  EXPECT_EQ(read("top/a.txt"), "A");
  EXPECT_EQ(read("other/a.txt"), "A");
  OrganizeResult again = fm.organize_files(path("top"));
  EXPECT_EQ(again.errors, Strings{"Target exists: documents/a.txt"});
}

TEST_F(OrganizeTest, StopRequestedBeforeTheRunTouchesNothing) {
  make_file("top/a.txt");
  std::stop_source stop;
  stop.request_stop();
  OrganizeResult r = fm.organize_files(path("top"), stop.get_token());
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(names("top"), Strings{"a.txt"});
}

}  // namespace
}  // namespace quorvel
