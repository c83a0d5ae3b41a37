// Kills at exact moments of a move, and live runs caught in the middle of one, made by the
// driver's seccomp gate: what each moment leaves, that the next run clears the work names of a
// run that is gone and gives a file under one alone its name back, and that it never touches
// the work names of a run that is still under way. A copy's file without a name never shows
// under any name before it is complete.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/platform.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Names = std::vector<std::string>;

// A run that ended where it was to hold a call: without seccomp (a user-mode emulator) the
// driver cannot hold one, and the test skips with the driver's reason.
#define SKIP_UNLESS_HELD(held)           \
  if (!exists("marker")) {               \
    const ChildRun ended = (held).get(); \
    SKIP_WITHOUT_SECCOMP(ended);         \
    FAIL() << ended.output;              \
  }

class Cleanup : public testing::TempDirTest {
 protected:
  // The work names directly in rel.
  Names work_names(const std::string& rel) const {
    Names found;
    for (const std::string& n : names(rel)) {
      if (platform::is_work_name(n)) found.push_back(n);
    }
    return found;
  }
  // The names directly in rel that are not work names.
  Names visible(const std::string& rel) const {
    Names found;
    for (const std::string& n : names(rel)) {
      if (!platform::is_work_name(n)) found.push_back(n);
    }
    return found;
  }
  // Starts the driver with args and waits until it holds the call its --hold-at names.
  std::future<ChildRun> start_held(const std::vector<std::string>& args) {
    auto run = std::async(std::launch::async, [this, args] { return run_driver(args, root()); });
    for (int i = 0; i < 3000 && !exists("marker"); ++i) {
      if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    return run;
  }
  void release() const { fs::remove(path("marker")); }

  // A folder whose images folder leads to a tmpfs, holding a.jpg; null when no tmpfs.
  std::unique_ptr<testing::TmpfsMount> cross_device_folder(const std::string& content) {
    auto other = std::make_unique<testing::TmpfsMount>(path("other"), 16 << 20);
    if (!other->ok()) return other;
    fs::create_directories(path("other/images"));
    fs::create_directories(path("folder"));
    fs::create_directory_symlink(path("other/images"), path("folder/images"));
    write_file(path("folder/a.jpg"), content);
    return other;
  }
};

// A rename by hard link (the volume lacks the no-replace rename), killed before each of its
// steps: a probe's link and its removal, the link of the file put aside to its new name and
// the removal of the hidden name. Whatever the moment, the next run leaves the file under its
// new name alone, with its bytes, and nothing else.
struct RenameKill {
  const char* label;
  const char* die_at;
  Names visible_after_kill;
  std::size_t work_names_after_kill;
  int renamed_by_next_run;
};
const RenameKill kRenameKills[] = {
    {"before_the_probe", "link+linkat:1", {"a1.txt"}, 0, 1},
    {"after_the_probe", "unlink+unlinkat:1", {"a1.txt"}, 1, 1},
    // No order avoids this moment: the file is under its hidden name alone.
    {"put_aside", "link+linkat:2", {}, 1, 1},
    {"linked", "unlink+unlinkat:2", {"b1.txt"}, 1, 0},
};

class RenameKills : public Cleanup, public ::testing::WithParamInterface<RenameKill> {};

TEST_P(RenameKills, TheNextRunGivesTheFileItsNameAndLeavesNoWorkName) {
  const RenameKill& c = GetParam();
  write_file(path("folder/a1.txt"), "the user's file");
  const std::vector<std::string> rename = {"--no-noreplace", "rename", "folder", "replace", "a->b"};
  std::vector<std::string> killed = {std::string("--die-at=") + c.die_at};
  killed.insert(killed.end(), rename.begin(), rename.end());
  const ChildRun run = run_driver(killed, root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_TRUE(run.killed) << run.output;
  EXPECT_EQ(visible("folder"), c.visible_after_kill);
  EXPECT_EQ(work_names("folder").size(), c.work_names_after_kill);

  const ChildRun next = run_driver(rename, root());
  ASSERT_EQ(next.exit_code, 0) << next.output;
  const DriverRecord r = parse_record(next.output);
  EXPECT_EQ(r.count, c.renamed_by_next_run);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(names("folder"), Names{"b1.txt"});
  EXPECT_EQ(read("folder/b1.txt"), "the user's file");
}

INSTANTIATE_TEST_SUITE_P(Cleanup, RenameKills, ::testing::ValuesIn(kRenameKills),
                         [](const auto& info) { return std::string(info.param.label); });

// A rename caught with its file under the hidden name alone, and a copy caught with its named
// temporary complete: a cleanup meanwhile leaves both alone, and each run then ends as if
// nothing had happened.
TEST_F(Cleanup, ALiveRunsWorkNamesAreNeverTouched) {
  write_file(path("folder/a1.txt"), "the user's file");
  {
    auto held = start_held({"--no-noreplace", "--hold-at=link+linkat:2,marker", "rename", "folder",
                            "replace", "a->b"});
    SKIP_UNLESS_HELD(held);
    ASSERT_EQ(work_names("folder").size(), 1u);
    EXPECT_EQ(platform::clean_work_names(path("folder")).given_back, 0);
    EXPECT_EQ(visible("folder"), Names{}) << "the live run's file was given its name back";
    EXPECT_EQ(work_names("folder").size(), 1u);
    release();
    const ChildRun run = held.get();
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(parse_record(run.output).count, 1);
    EXPECT_EQ(names("folder"), Names{"b1.txt"});
  }
  const std::string content = make_content(3, 200 << 10);
  fs::remove_all(path("folder"));
  auto other = cross_device_folder(content);
  if (!other->ok()) GTEST_SKIP() << other->why();
  auto held = start_held({"--no-tmpfile", "--hold-at=fsync:1,marker", "organize", "folder"});
  SKIP_UNLESS_HELD(held);
  ASSERT_EQ(work_names("other/images").size(), 1u);
  EXPECT_EQ(platform::clean_work_names(path("folder/images")).given_back, 0);
  EXPECT_EQ(work_names("other/images").size(), 1u) << "the live run's temporary was removed";
  release();
  const ChildRun run = held.get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(parse_record(run.output).count, 1);
  EXPECT_EQ(names("other/images"), Names{"a.jpg"});
  EXPECT_EQ(read("other/images/a.jpg"), content);
}

// Where the volume can make a file without a name, the copy has none until it is complete: at
// the moment it is about to take its name, the destination folder shows nothing, though its
// bytes are written; a kill then, or before its flush, leaves nothing behind. A named
// temporary (the volume cannot) does show, and the next run removes it once its run is gone.
TEST_F(Cleanup, ACopyShowsUnderNoNameBeforeItIsComplete) {
  const std::string content = make_content(4, 1 << 20);
  auto other = cross_device_folder(content);
  if (!other->ok()) GTEST_SKIP() << other->why();
  const std::uint64_t before = testing::used_bytes(path("other"));
  {
    auto held = start_held({"--hold-at=linkat:1,marker", "organize", "folder"});
    SKIP_UNLESS_HELD(held);
    EXPECT_EQ(names("other/images"), Names{}) << "the copy shows under a name before it is placed";
    EXPECT_GE(testing::used_bytes(path("other")), before + content.size()) << "not written yet";
    release();
    const ChildRun run = held.get();
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(names("other/images"), Names{"a.jpg"});
    EXPECT_EQ(read("other/images/a.jpg"), content);
    EXPECT_EQ(names("folder"), Names{"images"});
  }
  // Killed while the copy is written, or as it is about to take its name (the source is aside
  // by then): no copy shows, its space is free again, and the next run moves the file.
  for (const char* die_at : {"--die-at=fsync", "--die-at=linkat"}) {
    SCOPED_TRACE(die_at);
    fs::remove(path("other/images/a.jpg"));
    write_file(path("folder/a.jpg"), content);
    const ChildRun run = run_driver({die_at, "organize", "folder"}, root());
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_TRUE(run.killed) << run.output;
    EXPECT_EQ(names("other/images"), Names{});
    EXPECT_EQ(testing::used_bytes(path("other")), before) << "the unfinished copy holds space";
    EXPECT_EQ(names("folder").size(), 2u) << "the source under its name or put aside, and images";
    const ChildRun next = run_driver({"organize", "folder"}, root());
    ASSERT_EQ(next.exit_code, 0) << next.output;
    EXPECT_EQ(parse_record(next.output).count, 1) << next.output;
    EXPECT_EQ(names("folder"), Names{"images"});
    EXPECT_EQ(read("other/images/a.jpg"), content);
  }
  fs::remove(path("other/images/a.jpg"));
  write_file(path("folder/a.jpg"), content);
  const ChildRun run = run_driver({"--no-tmpfile", "--die-at=fsync", "organize", "folder"}, root());
  ASSERT_TRUE(run.killed) << run.output;
  EXPECT_EQ(work_names("other/images").size(), 1u);
  const ChildRun next = run_driver({"--no-tmpfile", "organize", "folder"}, root());
  ASSERT_EQ(next.exit_code, 0) << next.output;
  EXPECT_EQ(parse_record(next.output).count, 1);
  EXPECT_EQ(names("other/images"), Names{"a.jpg"}) << "the temporary was left behind";
  EXPECT_EQ(read("other/images/a.jpg"), content);
}

// An organize killed after its copy took its name, with its source put aside under a name that
// says where it was going: the next run finds the copy complete there, removes the source and
// logs the move, so that the file stands in one place only.
TEST_F(Cleanup, ASourcePutAsideBesideItsPlacedCopyIsRemovedAndTheMoveLogged) {
  const std::string content = make_content(5, 100 << 10);
  auto other = cross_device_folder(content);
  if (!other->ok()) GTEST_SKIP() << other->why();
  // Killed at the run's first removal: that of the source, put aside before its copy took its
  // name.
  const ChildRun run = run_driver({"--die-at=unlink+unlinkat:1", "organize", "folder"}, root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_TRUE(run.killed) << run.output;
  ASSERT_EQ(work_names("folder").size(), 1u);
  EXPECT_EQ(visible("folder"), Names{"images"});
  EXPECT_EQ(read("other/images/a.jpg"), content);
  EXPECT_TRUE(log_messages().empty());
  const ChildRun next = run_driver({"organize", "folder"}, root());
  ASSERT_EQ(next.exit_code, 0) << next.output;
  const DriverRecord r = parse_record(next.output);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(names("folder"), Names{"images"});
  EXPECT_EQ(read("other/images/a.jpg"), content);
  EXPECT_EQ(log_messages(), Names{"Moved: a.jpg -> images/"});
}

}  // namespace
}  // namespace quorvel::reliability
