// Finer steps of renames, moves and walks, each brought about at its moment by the driver's
// gate: the reasons a rename with no memo gives, a cross-volume move whose source another
// program renames away once the copy is in place, a move to another volume that uses nothing
// learned of the source's volume, the turns of moves of one source in one process, and a stop
// that ends a walk before its next status call.

#include <fnmatch.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.h"
#include "tests/support/child_process.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Lines = std::vector<std::string>;

class MoveStepPins : public testing::TempDirTest {
 protected:
  DriverRecord drive(const std::vector<std::string>& args, ChildRun& run) const {
    run = run_driver(args, root());
    return parse_record(run.output);
  }
};

// A rename with no memo of the volumes (platform::rename_no_replace alone, as the engine's
// default) on a volume without the no-replace rename, by hard link: a source that vanishes
// before it is put aside is reported as gone, whichever answer the put-aside met (the
// no-replace rename's, as a volume gives it for a missing source, or the plain rename's), and
// an EIO from a link (the probe for links, or the link to the new name) as that.
TEST_F(MoveStepPins, ARenameWithNoMemoReportsTheErrnoOfTheStepThatFailed) {
  struct Case {
    const char* label;
    std::vector<std::string> rules;
    const char* entry;
    bool source_stays;
  };
  const Case kCases[] = {
      {"source gone at the no-replace put-aside",
       {"--at=renameat2:*/.quorvel-remove-*:remove:folder/a1.txt",
        "--at=renameat2:*/.quorvel-remove-*:fail:ENOENT"},
       "[Errno 2] No such file or directory: 'folder/a1.txt' -> 'folder/b1.txt'",
       false},
      {"source gone at the plain put-aside",
       {"--at=rename:*/folder/a1.txt:remove:", "--at=renameat:*/folder/a1.txt:remove:"},
       "[Errno 2] No such file or directory: 'folder/a1.txt' -> 'folder/b1.txt'",
       false},
      {"EIO from the probe's link",
       {"--at=link:*/folder/.quorvel-remove-*:fail:EIO",
        "--at=linkat:*/folder/.quorvel-remove-*:fail:EIO"},
       "[Errno 5] Input/output error: 'folder/a1.txt' -> 'folder/b1.txt' (making a hard link)",
       true},
      {"EIO from the link to the new name",
       {"--at=link:*/folder/b1.txt:fail:EIO", "--at=linkat:*/folder/b1.txt:fail:EIO"},
       "[Errno 5] Input/output error: 'folder/a1.txt' -> 'folder/b1.txt' (making a hard link)",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path("folder"));
    make_file("folder/a1.txt", "the user's bytes");
    std::vector<std::string> args = {"--no-noreplace"};
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    args.insert(args.end(), {"rename-path", "folder/a1.txt", "folder/b1.txt"});
    ChildRun run;
    const DriverRecord r = drive(args, run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Lines{c.entry});
    EXPECT_EQ(names("folder"), c.source_stays ? Lines{"a1.txt"} : Lines{});
  }
}

// folder (on a tmpfs of its own, so that its files are listed in the order given) with its
// images folder a link into another tmpfs: a move there is a copy.
class CrossVolume : public MoveStepPins {
 protected:
  bool set_up(const Lines& files) {
    source_ = std::make_unique<testing::TmpfsMount>(path("folder"), 8 << 20);
    if (!source_->ok()) return false;
    other_ = std::make_unique<testing::TmpfsMount>(path("other"), 8 << 20);
    if (!other_->ok()) return false;
    if (!testing::make_files_in_listing_order(path("folder"), files)) return false;
    for (const std::string& f : files) write_file(path("folder/" + f), "bytes of " + f);
    fs::create_directories(path("other/images"));
    fs::create_directory_symlink(path("other/images"), path("folder/images"));
    return true;
  }
  std::string why_not() const {
    if (!source_->ok()) return source_->why();
    if (other_ && !other_->ok()) return other_->why();
    return "the tmpfs does not list files newest first";
  }
  std::unique_ptr<testing::TmpfsMount> source_, other_;
};

// The source of a copy renamed away by another program once its bytes are copied and before it
// is put aside, on a volume with the no-replace rename: the entry says so, not a bare reason of
// the put-aside; the copy is dropped, and the file renamed away is left where it went.
TEST_F(CrossVolume, ASourceRenamedAwayBeforeItIsPutAsideIsReportedSo) {
  if (!set_up({"a.jpg"})) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r = drive(
      {"--at=fsync:*/other/images/*:move:folder/a.jpg>folder/held.jpg", "organize", "folder"}, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Lines{"Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while "
                            "it was being copied"});
  EXPECT_EQ(read("folder/held.jpg"), "bytes of a.jpg");
  EXPECT_EQ(names("other/images"), Lines{});
  EXPECT_EQ(names("folder"), (Lines{"held.jpg", "images"}));
}

// A run whose source volume has answered that it lacks the no-replace rename (a move within
// it, into documents/, came first) moves a file to another volume: that answer is not the
// other volume's, so the rename there is asked as for any volume, and refused (EXDEV, as the
// kernel refuses a rename between two mounts before it asks either for the flag) with both
// names untouched. The source is put aside once, when its copy is written and flushed, and
// before the copy takes its name.
TEST_F(CrossVolume, AMoveToAnotherVolumeUsesNothingLearnedOfTheSourcesVolume) {
  if (!set_up({"a.txt", "b.jpg"})) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r = drive({"--no-noreplace", "--at=renameat2:*/folder/images/*:fail:EXDEV",
                                "--trace=" + path("trace"), "organize", "folder"},
                               run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(read("folder/documents/a.txt"), "bytes of a.txt");
  EXPECT_EQ(read("other/images/b.jpg"), "bytes of b.jpg");
  const Lines trace = file_lines(path("trace"));
  const int learned =
      first_match(trace, "link */folder/.quorvel-remove-* */folder/documents/a.txt");
  const int copied = first_match(trace, "fsync */other/images/*");  // the copy's own flush
  const int placed = first_match(trace, "linkat * */folder/images/b.jpg");
  const int aside = first_match(trace, "rename* */folder/b.jpg */folder/.quorvel-remove-*");
  ASSERT_GE(learned, 0) << "a.txt was not moved by hard link first:" << joined(trace);
  ASSERT_GT(copied, learned) << joined(trace);
  ASSERT_GT(placed, copied) << joined(trace);
  EXPECT_GT(aside, copied) << "b.jpg was put aside before it was copied:" << joined(trace);
  EXPECT_LT(aside, placed) << joined(trace);
  EXPECT_LT(first_match(trace, "link */folder/.quorvel-remove-* */folder/images/b.jpg"), 0)
      << "a hard link was tried across volumes:" << joined(trace);
}

// A stop requested while the walk asks for the status of an entry ends the walk there: no
// status is asked for the next entry of that folder (links, whose kind the listing does not
// give), nor for the next subfolder. The run then renames nothing.
TEST_F(MoveStepPins, AStopEndsTheWalkBeforeTheNextStatusCall) {
  struct Case {
    const char* label;
    const char* entries;  // "l": links to files, "d": subfolders, each of a file
  };
  for (const Case& c :
       {Case{"between the entries of one folder", "l"}, Case{"between subfolders", "d"}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path("folder"));
    make_dir("folder");
    for (int i = 1; i <= 4; ++i) {
      const std::string n = c.entries + std::to_string(i);
      if (c.entries[0] == 'l') {
        make_file("targets/f" + std::to_string(i) + ".txt", "a target");
        make_symlink(path("targets/f" + std::to_string(i) + ".txt"), "folder/" + n);
      } else {
        make_file("folder/" + n + "/f.txt", "a file");
      }
    }
    const std::string entry_glob = std::string("*/folder/") + c.entries + "[0-9]";
    std::vector<std::string> args = {"--trace=" + path("trace")};
    for (const char* call : {"stat", "newfstatat", "statx"}) {
      args.push_back(std::string("--at=") + call + ":" + entry_glob + ":stop:");
    }
    args.insert(args.end(), {"rename", "folder", "replace", "f->g", "deep"});
    ChildRun run;
    const DriverRecord r = drive(args, run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    EXPECT_EQ(r.count, 0);
    const Lines trace = file_lines(path("trace"));
    const int stop = first_match(trace, "stop");
    ASSERT_GT(stop, 0) << "no status call met the stop:" << joined(trace);
    const Lines after(trace.begin() + stop + 1, trace.end());
    EXPECT_LT(first_match(after, "* " + entry_glob), 0)
        << "a status call after the stop:" << joined(trace);
  }
}

// Four moves in one process over two sources, x and y: the first of each source holds its
// turn (its first call is paused by the gate), then a second move of y and a second of x wait
// for theirs, in that order. When x's first move ends, x's second goes on at once, while y is
// still held; then y is let go, and every move ends.
TEST_F(MoveStepPins, TheEndOfATurnWakesTheMoveWhoseSourceBecameFree) {
  make_file("folder/x", "x");
  make_file("folder/y", "y");
  // Started here rather than by run_driver, so that a run whose moves never end can be killed
  // at the test's deadline.
  const testing::PipedChild child = testing::start_piped(
      {QUORVEL_DRIVER_PATH, "--at=renameat2:*/folder/x1:pause:" + path("x-held"),
       "--at=renameat2:*/folder/y1:pause:" + path("y-held"), "moves", path("progress"),
       "folder/x>folder/x1", "folder/y>folder/y1", "folder/y>folder/y2", "folder/x>folder/x2"},
      {.cwd = root()});
  auto run = std::async(std::launch::async, [child] { return testing::finish_piped(child); });
  const auto progress_has = [this](const std::string& line) {
    for (const std::string& l : file_lines(path("progress"))) {
      if (l == line) return true;
    }
    return false;
  };
  // Waits up to limit for the line; false when it did not come or the driver ended first.
  const auto wait_for = [&](const std::string& line, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!progress_has(line) && std::chrono::steady_clock::now() < deadline) {
      if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    return progress_has(line);
  };
  const bool all_started = wait_for("started folder/x>folder/x2", std::chrono::seconds(20));
  if (!all_started || !exists("x-held") || !exists("y-held")) {
    fs::remove(path("x-held"));
    fs::remove(path("y-held"));
    const ChildRun ended = run.get();
    SKIP_WITHOUT_SECCOMP(ended);
    FAIL() << "the first moves were not held:" << ended.output;
  }
  // The last move waits for its turn well before x is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove(path("x-held"));
  const bool x_turn_passed = wait_for("finished folder/x>folder/x2", std::chrono::seconds(20));
  const bool y_still_held = !progress_has("finished folder/y>folder/y1");
  fs::remove(path("y-held"));
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    ::kill(child.pid, SIGKILL);
  const ChildRun ended = run.get();
  EXPECT_TRUE(x_turn_passed) << "x's second move still waited after x became free";
  EXPECT_TRUE(y_still_held);
  ASSERT_FALSE(ended.killed) << "the moves did not all end";
  ASSERT_EQ(ended.exit_code, 0) << ended.output;
  const Lines progress = file_lines(path("progress"));
  for (const char* pair :
       {"folder/x>folder/x1", "folder/y>folder/y1", "folder/y>folder/y2", "folder/x>folder/x2"}) {
    EXPECT_GE(first_match(progress, std::string("finished ") + pair), 0) << pair;
  }
  // The second move of each source found it gone: it was moved in the first's turn.
  const DriverRecord r = parse_record(ended.output);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.errors, (Lines{"[Errno 2] No such file or directory: 'folder/x'",
                             "[Errno 2] No such file or directory: 'folder/y'"}));
  EXPECT_EQ(names("folder"), (Lines{"x1", "y1"}));
}

}  // namespace
}  // namespace quorvel::reliability
