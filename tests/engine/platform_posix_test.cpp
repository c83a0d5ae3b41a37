// The platform calls on Linux: links to folders, and moves that copy onto another file system.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/platform/platform.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

int errno_of(const std::optional<Error>& e) {
  return e && e->kind == ErrorKind::Errno ? e->code : 0;
}

class PlatformPosixTest : public testing::TempDirTest {};

TEST_F(PlatformPosixTest, CreateDirectoriesAcceptsLinksToFoldersOnly) {
  make_dir("real");
  make_symlink(path("real"), "link_to_folder");
  make_file("file");
  make_symlink(path("nowhere"), "dangling");
  EXPECT_EQ(errno_of(platform::create_directories(path("link_to_folder"))), 0);
  EXPECT_EQ(errno_of(platform::create_directories(path("dangling"))), EEXIST);
  EXPECT_EQ(errno_of(platform::create_directories(path("file/below"))), ENOTDIR);
}

TEST_F(PlatformPosixTest, StoppedCrossDeviceCopyIsRolledBack) {
  testing::TmpfsMount mount(path("other"), 64 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string content(32 << 20, 'c');
  make_file("big.bin", content);
  std::stop_source stop;
  stop.request_stop();  // seen before the first chunk: nothing of the copy may stay
  const std::optional<Error> e =
      platform::move_no_replace(path("big.bin"), mount.path() + "/big.bin", stop.get_token());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "The move was stopped before its copy was complete");
  EXPECT_EQ(read("big.bin"), content);
  EXPECT_TRUE(fs::is_empty(mount.path()));

  // Unstopped, the same move completes and the source goes.
  EXPECT_FALSE(platform::move_no_replace(path("big.bin"), mount.path() + "/big.bin").has_value());
  EXPECT_FALSE(exists("big.bin"));
  EXPECT_EQ(names("other"), Strings{"big.bin"});
}

TEST_F(PlatformPosixTest, CrossDeviceMoveNeverReplacesEither) {
  testing::TmpfsMount mount(path("other"), 1 << 20);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  make_file("a.txt", "new");
  make_file("other/a.txt", "old");
  const std::optional<Error> e = platform::move_no_replace(path("a.txt"), path("other/a.txt"));
  EXPECT_EQ(errno_of(e), EEXIST);
  EXPECT_EQ(read("a.txt"), "new");
  EXPECT_EQ(read("other/a.txt"), "old");
  EXPECT_EQ(names("other"), Strings{"a.txt"});
}

// A run learns that a volume has hard links from its first file; when a later answer shows
// that wrong (here the folder holds another volume by then, one without links), the rename
// is not refused for it: the volume is asked again, as for a first file, and the file takes
// the way the new answer leaves. Each way renames without replacing, and learns its answer.
TEST_F(PlatformPosixTest, ARunThatFindsAFactWrongAsksTheVolumeAgain) {
  platform::VolumeMemo memo;
  {
    testing::LoopMount ntfs("ntfs", path("ntfs.img"), path("vol"));
    if (!ntfs.ok()) GTEST_SKIP() << ntfs.why();
    make_file("vol/a", "a");
    make_file("vol/taken", "t");
    EXPECT_FALSE(platform::rename_no_replace(path("vol/a"), path("vol/b"), &memo).has_value());
    EXPECT_EQ(names("vol"), (Strings{"b", "taken"}));
  }
  testing::LoopMount exfat("exfat", path("exfat.img"), path("vol"));
  if (!exfat.ok()) GTEST_SKIP() << exfat.why();
  make_file("vol/c", "c");
  make_file("vol/taken", "t");
  EXPECT_FALSE(platform::rename_no_replace(path("vol/c"), path("vol/d"), &memo).has_value());
  EXPECT_EQ(errno_of(platform::rename_no_replace(path("vol/d"), path("vol/taken"), &memo)), EEXIST);
  EXPECT_FALSE(platform::rename_no_replace(path("vol/d"), path("vol/e"), &memo).has_value());
  EXPECT_EQ(names("vol"), (Strings{"e", "taken"}));
  EXPECT_EQ(read("vol/e"), "c");
  EXPECT_EQ(read("vol/taken"), "t");
}

// A memo serves the call it is given to and no other: once that call returns, a call without
// one (here a cleanup that gives a file put aside its name back) asks the volume itself, and
// never reaches a memo that is gone (the address sanitizer's build sees it if it does).
TEST_F(PlatformPosixTest, AMemoServesOnlyTheCallItIsGivenTo) {
  make_dir("f");
  make_file("f/a", "a");
  {
    platform::VolumeMemo memo;
    EXPECT_FALSE(platform::rename_no_replace(path("f/a"), path("f/b"), &memo).has_value());
  }
  make_file("f/.quorvel-remove-Ab12Cd-1-c", "c");  // left by a run killed on the way from c
  EXPECT_EQ(platform::clean_work_names(path("f")).given_back, 1);
  EXPECT_EQ(names("f"), (Strings{"b", "c"}));
  EXPECT_EQ(read("f/c"), "c");
}

}  // namespace
}  // namespace quorvel
