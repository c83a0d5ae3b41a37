// When a run's changes and its log lines are flushed to disk, as the driver's trace shows the
// calls: where the log lies on another volume than the folder, a change's folders are flushed
// before its line is appended, so that a power cut cannot leave a line for a change it undid;
// where both lie on one volume whose journal commits in order, nothing is flushed per file. In
// both, the run ends by flushing every folder it changed, then the log, so that its report tells
// only of what is on disk; a flush that fails is reported, one a volume cannot make is not.

#include <fnmatch.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Entries = std::vector<std::string>;

class FlushPins : public testing::TempDirTest {
 protected:
  // An ext4 volume holding folder/ with a1.txt, a2.txt and a3.txt, and, with log_elsewhere, a
  // tmpfs for the driver's working folder, where its log goes; or a skip with the reason.
  bool set_up(bool log_elsewhere) {
    volume_ = std::make_unique<testing::LoopMount>("ext4", path("vol.img"), path("vol"));
    if (!volume_->ok()) return fail(volume_->why());
    if (log_elsewhere) {
      log_volume_ = std::make_unique<testing::TmpfsMount>(path("logs"), 1 << 20);
      if (!log_volume_->ok()) return fail(log_volume_->why());
      cwd_ = log_volume_->path();
    } else {
      cwd_ = path("vol");
    }
    for (const char* name : {"a1.txt", "a2.txt", "a3.txt"}) {
      write_file(path("vol/folder/") + name, name);
    }
    return true;
  }
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  // The driver with args after its trace option; the trace's lines come back in trace.
  DriverRecord drive(std::vector<std::string> args, Entries& trace, ChildRun& run) {
    args.insert(args.begin(), {"--trace=" + path("trace"), "--trace-opens"});
    fs::remove(path("trace"));
    run = run_driver(args, cwd_);
    trace = file_lines(path("trace"));
    return parse_record(run.output);
  }
  std::string log_path() const { return cwd_ + "/operations.log"; }

  std::unique_ptr<testing::LoopMount> volume_;
  std::unique_ptr<testing::TmpfsMount> log_volume_;
  std::string cwd_;
  std::string why_;
};

// For each line appended to the log (an open of it for appending), the changes named by the
// patterns in flushed, each of which must be flushed after the last change before the line and
// before the line; every change before a line is one of changes.
void expect_flushed_before_each_line(const Entries& trace, const std::string& log,
                                     const std::string& change, const Entries& flushed) {
  int lines = 0;
  std::size_t last_change = 0;
  bool changed = false;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (::fnmatch(change.c_str(), trace[i].c_str(), 0) == 0) {
      last_change = i;
      changed = true;
    }
    if (trace[i] != "openat " + log || !changed) continue;
    ++lines;
    for (const std::string& folder : flushed) {
      bool found = false;
      for (std::size_t j = last_change; j < i && !found; ++j) {
        found = trace[j] == "fsync " + folder;
      }
      EXPECT_TRUE(found) << folder << " not flushed before the line at " << i << joined(trace);
    }
    changed = false;
  }
  EXPECT_EQ(lines, 3) << joined(trace);
}

TEST_F(FlushPins, WhereTheLogLiesElsewhereEachChangeIsOnDiskBeforeItsLine) {
  if (!set_up(/*log_elsewhere=*/true)) GTEST_SKIP() << why_;
  const std::string folder = path("vol/folder");
  Entries trace;
  ChildRun run;
  DriverRecord r = drive({"rename", folder, "replace", "a->b"}, trace, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  expect_flushed_before_each_line(trace, log_path(), "renameat2 " + folder + "/a* *", {folder});

  // A move changes two folders; ext4's journal commits both with a flush of the one changed
  // last.
  r = drive({"organize", folder}, trace, run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  expect_flushed_before_each_line(trace, log_path(), "renameat2 " + folder + "/b* *",
                                  {folder + "/documents"});
}

TEST_F(FlushPins, WhereTheLogsVolumeOrdersThemTheRunFlushesOnceAtItsEnd) {
  if (!set_up(/*log_elsewhere=*/false)) GTEST_SKIP() << why_;
  const std::string folder = path("vol/folder");
  Entries trace;
  ChildRun run;
  const DriverRecord r = drive({"rename", folder, "replace", "a->b"}, trace, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  // The third open of the log appends the last line; the one after it is the log's flush.
  int last_line = -1, folder_flush = -1, log_flush = -1, flushes = 0, opens = 0;
  for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
    const std::string& line = trace[static_cast<std::size_t>(i)];
    if (line == "openat " + log_path() && ++opens == 3) last_line = i;
    if (line.starts_with("fsync ")) ++flushes;
    if (line == "fsync " + folder) folder_flush = i;
    if (line == "fsync " + log_path()) log_flush = i;
  }
  ASSERT_GE(last_line, 0) << joined(trace);
  EXPECT_EQ(flushes, 2) << "the folder once, the log once" << joined(trace);
  EXPECT_GT(folder_flush, last_line) << joined(trace);
  EXPECT_GT(log_flush, folder_flush) << joined(trace);

  // A deep rename changes nine folders: the journal commits every change up to the last one
  // with a flush of the folder changed last, which is the one flush of a folder.
  for (int i = 1; i <= 8; ++i) {
    write_file(folder + "/sub" + std::to_string(i) + "/b1.txt", "in a subfolder");
  }
  const DriverRecord deep = drive({"rename", folder, "replace", "b->c", "deep"}, trace, run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(deep.count, 11);
  std::string changed_last;
  Entries folder_flushes;
  for (const std::string& line : trace) {
    if (line.starts_with("renameat2 ")) {
      const std::string from = line.substr(10, line.find(' ', 10) - 10);
      changed_last = from.substr(0, from.rfind('/'));
    }
    if (line.starts_with("fsync ") && line != "fsync " + log_path()) {
      folder_flushes.push_back(line.substr(6));
    }
  }
  EXPECT_EQ(folder_flushes, Entries{changed_last}) << joined(trace);
}

// On NTFS through ntfs-3g a flush before each line would double the run's time: there the run
// flushes each folder it changed once, at its end, after its last line, wherever the log lies.
TEST_F(FlushPins, OnAVolumeThroughFuseTheFoldersAreFlushedAtTheEndAlone) {
  volume_ = std::make_unique<testing::LoopMount>("ntfs", path("ntfs.img"), path("vol"));
  if (!volume_->ok()) GTEST_SKIP() << volume_->why();
  log_volume_ = std::make_unique<testing::TmpfsMount>(path("logs"), 1 << 20);
  if (!log_volume_->ok()) GTEST_SKIP() << log_volume_->why();
  cwd_ = log_volume_->path();
  const std::string folder = path("vol/folder");
  for (const char* name : {"a1.txt", "a2.txt", "a3.txt"}) write_file(folder + "/" + name, name);
  Entries trace;
  ChildRun run;
  const DriverRecord r = drive({"rename", folder, "replace", "a->b"}, trace, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  int last_line = -1;
  Entries flushes;
  for (int i = 0; i < static_cast<int>(trace.size()); ++i) {
    const std::string& line = trace[static_cast<std::size_t>(i)];
    if (line == "openat " + log_path() && flushes.empty()) last_line = i;
    if (line.starts_with("fsync ")) flushes.push_back(line.substr(6));
  }
  EXPECT_EQ(flushes, (Entries{folder, log_path()})) << joined(trace);
  ASSERT_GE(last_line, 0) << joined(trace);
  EXPECT_LT(last_line, static_cast<int>(trace.size()) - 2) << joined(trace);
}

// A flush that fails at the end of the run (the card pulled, a disk that fails) is reported, and
// the changes stay made; a volume that has no such flush is taken as it is, without a word.
TEST_F(FlushPins, AFlushThatFailsIsReportedAndOneThatCannotBeMadeIsNot) {
  if (!set_up(/*log_elsewhere=*/false)) GTEST_SKIP() << why_;
  const std::string folder = path("vol/folder");
  Entries trace;
  ChildRun run;
  DriverRecord r = drive(
      {"--at=fsync:" + folder + ":fail:EINVAL", "rename", folder, "replace", "a->b"}, trace, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();

  r = drive({"--at=fsync:" + folder + ":fail:EIO", "rename", folder, "replace", "b->c"}, trace,
            run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.errors, Entries{"Failed to flush changes to disk: [Errno 5] Input/output error: '" +
                              folder + "/'"});
  EXPECT_TRUE(fs::exists(folder + "/c1.txt"));
}

}  // namespace
}  // namespace quorvel::reliability
