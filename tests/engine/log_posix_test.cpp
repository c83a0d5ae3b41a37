// The operation log on Linux: rights, a full disk, a read-only file system and the lock that
// appends take turns under.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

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

// A run killed inside its append can leave the start of its line (the system cuts a write
// between two pages, and a volume through FUSE sends each page on its own). The next process
// to append takes such a start back before its own line; an end of the file that is not one
// of the log's lines (a note typed into it) stays.
TEST_F(LogPosixTest, TheStartOfALineThatAKilledRunLeftIsTakenBack) {
  const std::string whole = "2026-12-21T17:33:51.605211: Renamed: a.jpg -> b.jpg\n";
  struct Case {
    const char* what;
    std::string before;
    std::string kept;
  };
  const Case cases[] = {
      {"cut after its stamp", whole + "2026-12-21T17:33:51.710986", whole},
      {"cut inside its stamp", whole + "2026-12-2", whole},
      {"cut inside its message", whole + "2026-12-21T17:33:51.710986: Renamed: c.jpg -> d", whole},
      {"the only line, cut", "2026-12-21T17:33", ""},
      {"whole lines only", whole, whole},
      {"a note without a line end", whole + "checked by hand", whole + "checked by hand"},
      {"a note that starts like a stamp but is not one", whole + "2026-12-21 done",
       whole + "2026-12-21 done"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A log of its own for each case: the first append of a process to a log is the one that
    // looks at its end.
    const std::string rel = "log" + std::to_string(n++) + ".log";
    const std::string file = path(rel);
    make_file(rel, c.before);
    ASSERT_EQ(log_error("Renamed: e.jpg -> f.jpg", file), "");
    const std::string all = read(rel);
    ASSERT_TRUE(all.starts_with(c.kept)) << all;
    static const std::regex kNewLine(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?: Renamed: e\.jpg -> f\.jpg\n)");
    EXPECT_TRUE(std::regex_match(all.substr(c.kept.size()), kNewLine)) << all;
  }
}

TEST_F(LogPosixTest, ReadOnlyFileSystem) {
  testing::TmpfsMount mount(path("ro"), 64 << 10, /*read_only=*/true);
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string file = mount.path() + "/operations.log";
  EXPECT_EQ(log_error("x", file), "[Errno 30] Read-only file system: '" + file + "'");
}

// True when the kernel's table of locks shows a process waiting for a lock on the file inode.
bool lock_awaited(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// While another program holds the log's lock, an append waits and writes nothing; once the lock
// is let go, its line follows what the log held, whole. The lock is held here through a
// descriptor of the test's own: such locks belong to an open file, so it stands in the append's
// way as another process's would, and the kernel lists the append as its waiter.
TEST_F(LogPosixTest, AnAppendWaitsForTheLockAndThenWritesItsLineWhole) {
  if (::access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see a waiter in";
  const std::string earlier = "2025-03-07T14:05:09.120400: Renamed: x -> y\n";
  std::ofstream("operations.log") << earlier;
  int holder = ::open("operations.log", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  struct stat st;
  ASSERT_EQ(::fstat(holder, &st), 0);

  std::atomic<bool> done{false};
  std::string failed;
  std::thread append([&] {
    failed = log_error("Renamed: a -> b");
    done = true;
  });
  // The append ends, or the kernel shows it waiting; a minute without either means that this
  // test cannot read the kernel's table, and it lets go rather than hang.
  bool waited = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && !(waited = lock_awaited(st.st_ino)) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(waited) << (done ? "the append did not wait for the lock"
                               : "the kernel never listed the append as a waiter");
  EXPECT_EQ(read("operations.log"), earlier) << "the append wrote while the lock was held";
  ::close(holder);  // lets go of the lock
  append.join();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Renamed: x -> y", "Renamed: a -> b"}));
}

}  // namespace
}  // namespace quorvel
