// The platform calls whose exact behaviour the engine's promises rest on.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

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

class PlatformTest : public testing::TempDirTest {};

TEST_F(PlatformTest, RenameNeverReplaces) {
  const struct {
    const char* label;
    Strings before;
    const char* to;
    int error;
    Strings after;
  } kCases[] = {
      {"plain", {"a.txt"}, "b.txt", 0, {"b.txt"}},
      {"exists", {"a.txt", "b.txt"}, "b.txt", EEXIST, {"a.txt", "b.txt"}},
      {"missing", {}, "b.txt", ENOENT, {}},
      {"folder there", {"a.txt", "b.txt/"}, "b.txt", EEXIST, {"a.txt", "b.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    make_dir(c.label);
    for (const std::string& f : c.before) {
      if (f.ends_with("/"))
        make_dir(std::string(c.label) + "/" + f);
      else
        make_file(std::string(c.label) + "/" + f, f);
    }
    const std::string dir = path(c.label) + "/";
    EXPECT_EQ(errno_of(platform::rename_no_replace(dir + "a.txt", dir + c.to)), c.error);
    EXPECT_EQ(names(c.label), c.after);
  }
}

TEST_F(PlatformTest, CreateDirectoriesAcceptsOnlyFolders) {
  make_dir("real");
  make_symlink(path("real"), "link_to_folder");
  make_file("file");
  make_symlink(path("nowhere"), "dangling");
  EXPECT_EQ(errno_of(platform::create_directories(path("new/deeper/deepest"))), 0);
  EXPECT_TRUE(fs::is_directory(path("new/deeper/deepest")));
  EXPECT_EQ(errno_of(platform::create_directories(path("real"))), 0);
  EXPECT_EQ(errno_of(platform::create_directories(path("link_to_folder"))), 0);
  const std::optional<Error> file = platform::create_directories(path("file"));
  EXPECT_EQ(errno_of(file), EEXIST);
  EXPECT_EQ(file->message, "[Errno 17] File exists: '" + path("file") + "'");
  EXPECT_EQ(errno_of(platform::create_directories(path("dangling"))), EEXIST);
  EXPECT_EQ(errno_of(platform::create_directories(path("file/below"))), ENOTDIR);
}

TEST_F(PlatformTest, StoppedCrossDeviceCopyIsRolledBack) {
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

TEST_F(PlatformTest, CrossDeviceMoveNeverReplacesEither) {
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

}  // namespace
}  // namespace quorvel
