// Organize by file type on Linux: names Windows cannot hold, links, and moves that must copy
// across file systems.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

// Runs organize_files on real folders and checks the returned count and errors against what is
// left on disk and, in some tests, the log. The fixtures derived from this one mount a small file
// system at "other" and make category folders links to it, so that a plain rename cannot do the
// move. A derived SetUp has to choose the size and mode before it calls its base, which mounts
// with them. Tests skip when the mount or the ordinary user they need cannot be had.
class OrganizePosixTest : public testing::TempDirTest {
 protected:
  FileManager fm;
};

// Names that end in a dot or a blank, which Win32 cannot make, and one with the Kelvin sign,
// which a Western code page cannot log.
TEST_F(OrganizePosixTest, NamesWindowsCannotHoldOrLogLandInTheirCategory) {
  for (const char* f : {"notes.", "a.b.", "clip.mp4 ", "movie.m\u212av"})
    make_file(std::string("top/") + f, f);
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 4);
  // The text after << is evaluated only when the check fails, so errors[0] is not touched while
  // the list is empty.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(tree("top"), (Strings{"others/", "others/a.b.", "others/clip.mp4 ", "others/notes.",
                                  "videos/", "videos/movie.m\u212av"}));
  EXPECT_EQ(log_messages().size(), 4u);
}

TEST_F(OrganizePosixTest, DanglingLinkAtTheDestinationIsTaken) {
  make_file("top/b.pdf", "b");
  make_dir("top/documents");
  // A check that follows links would find nothing at this name. The link itself has to count as an
  // entry, or the move could replace it.
  make_symlink(path("nowhere"), "top/documents/b.pdf");
  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.errors, Strings{"Target exists: documents/b.pdf"});
  EXPECT_EQ(read("top/b.pdf"), "b");
}

TEST_F(OrganizePosixTest, LogLineNamesFileAndCategory) {
  make_file("top/a\tb.PNG");
  OrganizeResult r = fm.organize_files(path("top") + "/");
  EXPECT_EQ(r.moved, 1);
  // The log shows the tab as a backslash and a "t", while the file on disk keeps the real tab.
  EXPECT_EQ(log_messages(), Strings{"Moved: a\\tb.PNG -> images/"});
  EXPECT_TRUE(exists("top/images/a\tb.PNG"));
}

TEST_F(OrganizePosixTest, LinksMoveAsLinksAndOnlyWhenTheyLeadToAFile) {
  make_file("data/real.pdf", "R");
  make_dir("data/folder");
  make_dir("top");
  make_symlink(path("data/real.pdf"), "top/lnk.pdf");
  make_symlink(path("nowhere.pdf"), "top/dangling.pdf");
  make_symlink(path("data/folder"), "top/folder.pdf");
  OrganizeResult r = fm.organize_files(path("top"));
  // Just lnk.pdf goes. The dangling link and the link to a folder are passed over without an
  // error, although both names end in ".pdf".
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(fs::is_symlink(path("top/documents/lnk.pdf")));
  EXPECT_EQ(fs::read_symlink(path("top/documents/lnk.pdf")), path("data/real.pdf"));
  EXPECT_EQ(names("top"), (Strings{"dangling.pdf", "documents", "folder.pdf"}));
  EXPECT_EQ(read("data/real.pdf"), "R");
}

// A category folder that is a link to another file system: the move must copy.
class CrossDeviceTest : public OrganizePosixTest {
 protected:
  void SetUp() override {
    OrganizePosixTest::SetUp();
    mount_.emplace(path("other"), size_, read_only_);
    // A skip in SetUp returns from it and keeps the test body from running, so the links below are
    // made only over a working mount.
    if (!mount_->ok()) GTEST_SKIP() << mount_->why();
    make_dir("top");
    // Both categories lead to one folder, so documents and images arrive side by side in "other".
    make_symlink(mount_->path(), "top/documents");
    make_symlink(mount_->path(), "top/images");
  }
  // In bytes: 8 MiB, enough for the copy of about 3 MiB below.
  std::size_t size_ = 8 << 20;
  bool read_only_ = false;
  // Empty until SetUp, because the mount point lies in the test's folder and the two fields above
  // may still change before then.
  std::optional<testing::TmpfsMount> mount_;
};

TEST_F(CrossDeviceTest, CopyKeepsContentModeTimesAndAttributes) {
  // The size comes to 3145731 bytes, and the last three differ from the rest, so a lost or
  // repeated tail shows in the comparison.
  std::string content(3 << 20, 'q');
  content += "end";
  make_file("top/big.txt", content);
  ::chmod(path("top/big.txt").c_str(), 0640);
  // The first entry is the access time and the second the modification time, as utimensat takes
  // them.
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("top/big.txt").c_str(), times, 0), 0);
  // False where the attribute cannot be set on the source; the check of the copy is then left out.
  const bool xattrs = testing::set_xattr(path("top/big.txt"), "user.note", "kept");
  make_dir("elsewhere");
  make_file("elsewhere/pic.png", "P");
  make_symlink("../elsewhere/pic.png", "top/pic.png");  // a relative link: its text moves unchanged
  // A text longer than a first read of it takes, more than twice.
  std::string long_text;
  while (long_text.size() < 600) long_text += "./";
  // The loop stops at 600 characters and this adds 20. The "./" parts do not change where the link
  // leads, and it has to lead to a file to be moved at all.
  long_text += "../elsewhere/pic.png";
  make_symlink(long_text, "top/long.png");

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 3);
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
  EXPECT_EQ(fs::read_symlink(path("other/long.png")), long_text);
  EXPECT_FALSE(exists("top/pic.png"));
  EXPECT_FALSE(exists("top/long.png"));
  EXPECT_EQ(names("other"), (Strings{"big.txt", "long.png", "pic.png"}));  // no temporary left
}

class FullCrossDeviceTest : public CrossDeviceTest {
 protected:
  void SetUp() override {
    // 256 KiB holds small.txt but not the 1 MiB of big.pdf. It has to be set before the base
    // SetUp, which mounts with it.
    size_ = 256 << 10;
    CrossDeviceTest::SetUp();
  }
};

TEST_F(FullCrossDeviceTest, DiskFullDuringTheCopyLeavesTheSourceAndNoTemporary) {
  const std::string content(1 << 20, 'z');
  make_file("top/big.pdf", content);
  make_file("top/small.txt", "s");
  OrganizeResult r = fm.organize_files(path("top"));
  // small.txt gets through in either order. If big.pdf is tried first, the space its failed copy
  // took must be free again by then.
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
    // The base SetUp still works with this, since the links it makes lie in "top" and not on the
    // mount.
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

TEST_F(OrganizePosixTest, SourceThatCannotBeRemovedStaysAndItsCopyTooThenTargetExists) {
  testing::TmpfsMount mount(path("other"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  make_file("top/a.txt", "A");
  make_symlink(mount.path(), "top/documents");
  testing::open_to_all(root());
  ::chmod(path("top").c_str(), 0555);  // the file can be read but not removed
  // Mode 0555 does not hold root back, so the run needs an ordinary user. Being declared after the
  // mount, this object is destroyed before it.
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 0);
  // Just the source is named, because the copy succeeded and the removal failed; a failed copy
  // names both paths.
  EXPECT_EQ(r.errors, Strings{"Failed to move a.txt: [Errno 13] Permission denied: '" +
                              path("top/a.txt") + "'"});
  EXPECT_EQ(read("top/a.txt"), "A");
  EXPECT_EQ(read("other/a.txt"), "A");
  OrganizeResult again = fm.organize_files(path("top"));
  EXPECT_EQ(again.errors, Strings{"Target exists: documents/a.txt"});
}

}  // namespace
}  // namespace quorvel
