// The operation log on Linux: rights, a full disk and a read-only file system.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "engine/oplog.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

class LogPosixTest : public testing::TempDirTest {
 protected:
  std::string log_error(const std::string& message, const std::string& file = "operations.log") {
    std::optional<Error> failed = append_log_line(file, message);
    return failed ? failed->message : "";
  }
};

TEST_F(LogPosixTest, NoRightToWriteTheLog) {
  testing::open_to_all(root());
  std::ofstream("operations.log") << "";
  ::chmod("operations.log", 0444);
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  EXPECT_EQ(log_error("x"), "[Errno 13] Permission denied: 'operations.log'");
}

TEST_F(LogPosixTest, FullDiskLeavesNoHalfLine) {
  testing::TmpfsMount mount(path("small"), 64 << 10);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string file = mount.path() + "/operations.log";
  EXPECT_EQ(log_error("before the disk filled", file), "");
  {  // fill the rest of the file system
    std::ofstream filler(mount.path() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  // A short line still fits in the log's last block; one longer than a block does not.
  EXPECT_EQ(log_error("Renamed: " + std::string(6000, 'n') + " -> x", file),
            "[Errno 28] No space left on device: '" + file + "'");
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.ends_with(": before the disk filled\n")) << all.size();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
}

TEST_F(LogPosixTest, ReadOnlyFileSystem) {
  testing::TmpfsMount mount(path("ro"), 64 << 10, /*read_only=*/true);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string file = mount.path() + "/operations.log";
  EXPECT_EQ(log_error("x", file), "[Errno 30] Read-only file system: '" + file + "'");
}

}  // namespace
}  // namespace quorvel
