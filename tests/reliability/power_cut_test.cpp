// Power cuts: an organize or rename run on ext4 loop images loses power, at a chosen step (the
// driver holds the call, the power goes, the driver is killed), at a random moment, or right
// after it printed its record (which stands for the report the window shows). The volumes are
// then mounted again, so that their journals replay, as a restart finds them. Right after the
// restart every line of the log must be true; after one more run of the same kind every file
// stands exactly once, at its new place, under one name, and no work name is left. A run that
// finished before the cut must find on the disk everything its record and its log say.
//
// Each way is tried with the log on the folder's own volume (the driver's working folder on
// it) and on a volume of its own; a move across volumes has its category folders lead to a
// second image. Every volume of a trial loses power at once, the driver stopped first.
//
// What a volume holds after a cut is what its journal had committed: what the run flushed, and
// what a commit before the cut took along. A commit comes on its own (the journal's timer, any
// program's flush of any file there) and takes every change of names and sizes made so far,
// but of the files' bytes only those of blocks newly given to a file: the tail appended to a
// file's last block is written back later. Each volume commits on its own, so each cut is
// tried with each volume in one of three states: nothing committed since the run's last flush;
// the journal committed at the moment of the cut (by another file's flush); everything
// written back and committed at that moment. At a chosen step every combination of them is
// tried; at a random moment each volume's state is drawn. Right after the report nothing
// commits but what the run flushed.
//
// QUORVEL_POWER_CUTS sets the cuts of each kind per experiment (default 6; a chosen step is
// cut once for each combination, and every kind of step is cut); QUORVEL_POWER_SEED fixes the
// random moments and states.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/reliability/exactly_once.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

constexpr int kFiles = 20;

// What a volume has committed when the power goes.
enum class Commit : std::uint8_t {
  Nothing,     // nothing since the run's own last flush
  Journal,     // its journal, as the timer or another program's flush commits it
  Everything,  // every file's bytes written back, then the journal
};
constexpr Commit kCommits[] = {Commit::Nothing, Commit::Journal, Commit::Everything};

// Flushes the whole file system that holds path.
void sync_volume(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::syncfs(fd), 0) << path;
  ::close(fd);
}

// Why no power can be cut here, or empty where it can: a user-mode emulator (qemu-user) passes
// no shutdown ioctl on to the kernel. Asked once, of an ext4 image of its own.
const std::string& why_no_power_cuts() {
  static const std::string why = [] {
    testing::TempDir dir;
    testing::LoopMount probe("ext4", dir / "probe.img", dir / "probe");
    if (!probe.ok()) return "needs an ext4 image on a loop device: " + probe.why();
    if (!probe.cut_power()) return "no volume's power can be cut here: " + probe.why();
    return std::string();
  }();
  return why;
}

// The harness's own ground: a cut loses a rename that nothing flushed, and keeps one whose
// folder was flushed. Without this the tests below could pass on a cut that cuts nothing.
TEST(PowerCut, LosesWhatWasNotFlushedAndKeepsWhatWas) {
  testing::TempDir dir;
  if (!why_no_power_cuts().empty()) GTEST_SKIP() << why_no_power_cuts();
  testing::LoopMount volume("ext4", dir / "v.img", dir / "v");
  if (!volume.ok()) GTEST_SKIP() << "needs an ext4 image on a loop device: " << volume.why();
  const std::string d = volume.path() + "/d";
  write_file(d + "/a", "the user's file");
  sync_volume(volume.path());

  fs::rename(d + "/a", d + "/b");
  ASSERT_TRUE(volume.cut_power()) << volume.why();
  ASSERT_TRUE(volume.mount_again()) << volume.why();
  EXPECT_TRUE(fs::exists(d + "/a")) << "the cut kept a rename that nothing flushed";
  EXPECT_FALSE(fs::exists(d + "/b"));

  fs::rename(d + "/a", d + "/b");
  const int folder = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(::fsync(folder), 0);
  ::close(folder);
  ASSERT_TRUE(volume.cut_power()) << volume.why();
  ASSERT_TRUE(volume.mount_again()) << volume.why();
  EXPECT_FALSE(fs::exists(d + "/a"));
  EXPECT_EQ(read_file(d + "/b"), "the user's file") << "the cut lost a flushed rename";
}

struct Way {
  const char* label;
  bool rename;
  bool across;  // the category folders lead to a second volume
  bool no_noreplace;
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.label; }

const Way kWays[] = {
    {"OrganizeWithin", false, false, false}, {"OrganizeWithinByLink", false, false, true},
    {"OrganizeAcross", false, true, false},  {"Rename", true, false, false},
    {"RenameByLink", true, false, true},
};

// The trials that found faults, in the order they ran: each one's label and its faults.
using Found = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One try in a fresh folder: base/folder below the folder's volume, the log in cwd.
struct Trial {
  std::string name;    // "t3"
  std::string folder;  // the folder the run works on
  std::string cwd;     // the driver's working folder, which holds its log
  std::string other;   // across volumes: where the category folders lead
  std::vector<Original> files;
  std::string log() const { return cwd + "/operations.log"; }
};

// A step's text with the names of the files and categories made alike, so that the same step of
// each file's move has one shape.
std::string shape_of(const std::string& text) {
  static const std::regex kWork(R"(\.quorvel-(remove|move)-[^ ]*)");
  static const std::regex kFile(R"((file|src|dst)_[0-9]+\.[a-z0-9]+)");
  static const std::regex kCategory(R"(/(images|documents|audio|archives|videos|others)\b)");
  static const std::regex kUnnamed(R"(/#[0-9]+ \(deleted\))");
  std::string s = std::regex_replace(text, kWork, ".quorvel-$1-*");
  s = std::regex_replace(s, kFile, "FILE");
  s = std::regex_replace(s, kCategory, "/CATEGORY");
  return std::regex_replace(s, kUnnamed, "/(unnamed)");
}

class PowerCuts : public testing::TempDirTest,
                  public ::testing::WithParamInterface<std::tuple<Way, bool>> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!why_no_power_cuts().empty()) GTEST_SKIP() << why_no_power_cuts();
    way_ = std::get<0>(GetParam());
    log_elsewhere_ = std::get<1>(GetParam());
    // The images live in memory: every commit of a volume flushes its image, which on the
    // machine's disk would time the disk, and wear it.
    images_ = std::make_unique<testing::TmpfsMount>(path("images"), 512u << 20);
    if (!images_->ok()) GTEST_SKIP() << "needs a tmpfs for the images: " << images_->why();
    const auto mount = [this](const std::string& name) {
      return std::make_unique<testing::LoopMount>("ext4", images_->path() + "/" + name + ".img",
                                                  path(name));
    };
    folder_volume_ = mount("f");
    if (!folder_volume_->ok()) {
      GTEST_SKIP() << "needs ext4 on a loop device: " << folder_volume_->why();
    }
    if (way_.across) {
      other_volume_ = mount("c");
      if (!other_volume_->ok()) {
        GTEST_SKIP() << "needs a second ext4 image: " << other_volume_->why();
      }
    }
    if (log_elsewhere_) {
      log_volume_ = mount("l");
      if (!log_volume_->ok()) GTEST_SKIP() << "needs a third ext4 image: " << log_volume_->why();
    }
    const char* seed_text = std::getenv("QUORVEL_POWER_SEED");
    seed_ = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    rng_.seed(seed_);
    cuts_ = env_count("QUORVEL_POWER_CUTS", 6);
  }
  void TearDown() override {
    log_volume_.reset();
    other_volume_.reset();
    folder_volume_.reset();
    images_.reset();
    TempDirTest::TearDown();
  }

  std::vector<testing::LoopMount*> volumes() const {
    std::vector<testing::LoopMount*> all{folder_volume_.get()};
    if (other_volume_) all.push_back(other_volume_.get());
    if (log_volume_) all.push_back(log_volume_.get());
    return all;
  }
  // Each volume's state at a cut, in the order of volumes().
  using Commits = std::vector<Commit>;
  // The states as a trial's label tells them.
  std::string named(const Commits& commits) const {
    std::string text;
    const std::vector<testing::LoopMount*> all = volumes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const char* volume = all[i] == folder_volume_.get()  ? "folder's"
                           : all[i] == other_volume_.get() ? "categories'"
                                                           : "log's";
      const char* state = commits[i] == Commit::Nothing   ? "nothing"
                          : commits[i] == Commit::Journal ? "journal"
                                                          : "everything";
      text += std::string(text.empty() ? "" : ", ") + volume + " " + state;
    }
    return "committed: " + text;
  }
  // Commits the journal of the volume at path alone, as its timer does: by the flush of a file
  // of its own, which commits every change made there so far.
  void commit_journal(const std::string& path) {
    const std::string file = path + "/.commit-" + std::to_string(commits_++);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(::fsync(fd), 0) << file;
    ::close(fd);
  }

  // A fresh folder of kFiles files, and a log that holds a line of an earlier run (as the log
  // in a home folder does), made durable before the run, so that a cut can take only what the
  // run did. The run's lines then begin inside a block the log has on the disk already.
  Trial new_trial() {
    Trial t;
    t.name = "t" + std::to_string(trials_++);
    const std::string base = folder_volume_->path() + "/" + t.name;
    t.folder = base + "/folder";
    t.cwd = log_elsewhere_ ? log_volume_->path() + "/" + t.name : base;
    t.files = lay_out_originals(t.folder, way_.rename, kFiles, static_cast<std::uint64_t>(trials_));
    fs::create_directories(t.cwd);
    const ChildRun earlier = run_driver({"organize", t.cwd + "/no such folder"}, t.cwd);
    EXPECT_EQ(check_log(t.log()).messages.size(), 1u) << earlier.output;
    if (way_.across) {
      t.other = other_volume_->path() + "/" + t.name;
      for (const Original& o : t.files) {
        const std::string category = fs::path(o.to).parent_path().string();
        if (fs::exists(t.other + "/" + category)) continue;
        fs::create_directories(t.other + "/" + category);
        fs::create_directory_symlink(t.other + "/" + category, t.folder + "/" + category);
      }
    }
    for (testing::LoopMount* v : volumes()) sync_volume(v->path());
    return t;
  }

  std::vector<std::string> args(const Trial& t, std::vector<std::string> options = {}) const {
    if (way_.no_noreplace) options.emplace_back("--no-noreplace");
    if (way_.rename) {
      options.insert(options.end(), {"rename", t.folder, "replace", "src_->dst_"});
    } else {
      options.insert(options.end(), {"organize", t.folder});
    }
    return options;
  }

  // Cuts the power of every volume, each having committed what commits says, then, once the
  // stopped driver is killed, mounts each again. The driver stands still meanwhile, so that no
  // volume sees work that another one missed.
  void cut_and_restart(testing::PipedChild& child, const Commits& commits,
                       ChildRun* run = nullptr) {
    if (child.pid > 0) ::kill(child.pid, SIGSTOP);
    const std::vector<testing::LoopMount*> all = volumes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (commits[i] == Commit::Journal) commit_journal(all[i]->path());
      if (commits[i] == Commit::Everything) sync_volume(all[i]->path());
    }
    std::string failed;
    for (testing::LoopMount* v : volumes()) {
      if (!v->cut_power()) failed += v->why() + "; ";
    }
    // Killed whatever came of the cut: a driver left stopped would hold its volumes forever.
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);  // a child that ended is a zombie still: the pid is ours
      const ChildRun ended = testing::finish_piped(child);
      if (run) *run = ended;
      child.pid = -1;
    }
    ASSERT_TRUE(failed.empty()) << failed;
    for (testing::LoopMount* v : volumes()) ASSERT_TRUE(v->mount_again()) << v->why();
  }

  // After the cut: the census right away, then one more run and the census after it. Returns
  // the faults found, each marked with its moment.
  std::vector<std::string> after_the_cut(const Trial& t) {
    std::vector<std::string> faults;
    for (const std::string& f : census_faults(t.folder, t.files, t.log(), Moment::Crashed)) {
      faults.push_back("after the cut: " + f);
    }
    const ChildRun next = run_driver(args(t), t.cwd);
    const DriverRecord r = parse_record(next.output);
    if (next.exit_code != 0 || !r.parsed || r.thrown) {
      faults.push_back("the next run broke: " + next.output);
    }
    for (const std::string& f : census_faults(t.folder, t.files, t.log(), Moment::Settled)) {
      faults.push_back("after the next run: " + f);
    }
    for (const std::string& e : r.errors) faults.push_back("the next run reports: " + e);
    return faults;
  }

  // Reports the trials that found faults, one failure each, and a line of figures.
  void report(const char* kind, int trials, const Found& found,
              std::chrono::steady_clock::duration took) {
    for (const auto& [trial, faults] : found) {
      std::string text;
      for (std::size_t i = 0; i < faults.size() && i < 10; ++i) text += "\n  " + faults[i];
      if (faults.size() > 10) text += "\n  ... " + std::to_string(faults.size() - 10) + " more";
      ADD_FAILURE() << trial << ":" << text;
    }
    std::printf("power cuts (seed %llu), %s, log %s, %s: %d trials, %zu with faults, %.1f s\n",
                seed_, way_.label, log_elsewhere_ ? "on another volume" : "on the folder's volume",
                kind, trials, found.size(), std::chrono::duration<double>(took).count());
  }

  Way way_{};
  bool log_elsewhere_ = false;
  std::unique_ptr<testing::TmpfsMount> images_;
  std::unique_ptr<testing::LoopMount> folder_volume_, other_volume_, log_volume_;
  int trials_ = 0;
  int commits_ = 0;
  int cuts_ = 6;
  unsigned long long seed_ = 0;
  std::mt19937_64 rng_;
};

// True once the child has ended (it is left to be reaped).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The steps come from a traced run: each kind of step (a call and the shape of its paths) at
// the occurrence in the middle of the run, when files before it are done and files after it
// wait; with more cuts wanted, further occurrences spread over the run.
TEST_P(PowerCuts, AtChosenSteps) {
  const auto started = std::chrono::steady_clock::now();
  const Trial traced = new_trial();
  const std::string trace = path("trace.txt");
  const ChildRun run = run_driver(args(traced, {"--trace=" + trace}), traced.cwd);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::pair<std::string, std::string>> places = {{traced.folder, "folder"},
                                                             {traced.cwd, "cwd"}};
  if (way_.across) places.emplace_back(traced.other, "other");
  const std::vector<Step> steps = traced_steps(trace, places);
  ASSERT_FALSE(steps.empty()) << "the traced run changed no name and flushed nothing";
  std::vector<std::string> shapes;
  std::map<std::string, std::vector<std::size_t>> occurrences;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string s = shape_of(steps[i].text);
    if (!occurrences.count(s)) shapes.push_back(s);
    occurrences[s].push_back(i);
  }
  // Every combination of the volumes' states, as the digits of a number in base 3.
  const std::size_t volume_count = volumes().size(), kinds = std::size(kCommits);
  std::size_t count = 1;
  for (std::size_t i = 0; i < volume_count; ++i) count *= kinds;
  std::vector<Commits> combinations;
  for (std::size_t n = 0; n < count; ++n) {
    Commits c;
    for (std::size_t i = 0, digits = n; i < volume_count; ++i, digits /= kinds) {
      c.push_back(kCommits[digits % kinds]);
    }
    combinations.push_back(std::move(c));
  }
  const int per_step = static_cast<int>(combinations.size());
  const int trials =
      std::max<int>((cuts_ + per_step - 1) / per_step, static_cast<int>(shapes.size()));
  const int rounds =
      (trials + static_cast<int>(shapes.size()) - 1) / static_cast<int>(shapes.size());
  Found found;
  const std::string marker = path("marker");
  int tried = 0;
  for (int j = 0; j < trials; ++j) {
    const std::vector<std::size_t>& occ = occurrences[shapes[j % shapes.size()]];
    const int round = j / static_cast<int>(shapes.size());
    const Step& step = steps[occ[occ.size() * (2 * round + 1) / (2 * rounds)]];
    for (const Commits& commits : combinations) {
      const Trial t = new_trial();
      const std::string label = t.name + ", cut before " + step.call + " #" +
                                std::to_string(step.nth) + " (" + step.text + "), " +
                                named(commits);
      testing::PipedChild child = start_driver(
          args(t, {"--hold-at=" + step.call + ":" + std::to_string(step.nth) + "," + marker}),
          t.cwd);
      for (int i = 0; i < 1000 && !fs::exists(marker) && !has_ended(child.pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const bool held = fs::exists(marker);
      ChildRun cut;
      cut_and_restart(child, commits, &cut);
      fs::remove(marker);
      if (HasFatalFailure()) return;
      ++tried;
      if (!held) {
        found.emplace_back(label, std::vector<std::string>{
                                      "the run never came to this step: its steps differ from "
                                      "the traced run's (" +
                                      cut.output + ")"});
        continue;
      }
      std::vector<std::string> faults = after_the_cut(t);
      if (!faults.empty()) found.emplace_back(label, std::move(faults));
    }
  }
  report("at chosen steps", tried, found, std::chrono::steady_clock::now() - started);
}

// The power goes at a moment drawn over the span of a whole run.
TEST_P(PowerCuts, AtRandomMoments) {
  const auto started = std::chrono::steady_clock::now();
  // The moments fall within the span of a whole run: the middle one of three, as the first
  // runs on a new volume can be slower by far (ext4 still zeroes its tables then). A run that
  // ended before its cut says only that it took less; its span measured to its reaping would
  // hold the cut's own time.
  std::vector<std::chrono::nanoseconds> spans;
  for (int i = 0; i < 3; ++i) {
    const Trial whole = new_trial();
    const ChildRun run = run_driver(args(whole), whole.cwd);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    spans.push_back(run.took);
  }
  std::sort(spans.begin(), spans.end());
  const std::chrono::nanoseconds window = spans[1];
  std::uniform_int_distribution<std::size_t> state(0, std::size(kCommits) - 1);
  Found found;
  int cut_mid_run = 0, finished_first = 0;
  for (int k = 0; cut_mid_run < cuts_ && k < 4 * cuts_ + 2; ++k) {
    const Trial t = new_trial();
    std::uniform_int_distribution<long long> moment(0, window.count());
    const std::chrono::nanoseconds at(moment(rng_));
    Commits commits;
    for (std::size_t i = 0; i < volumes().size(); ++i) commits.push_back(kCommits[state(rng_)]);
    testing::PipedChild child = start_driver(args(t), t.cwd);
    std::this_thread::sleep_until(child.started + at);
    ChildRun cut;
    cut_and_restart(child, commits, &cut);
    if (HasFatalFailure()) return;
    if (cut.killed) {
      ++cut_mid_run;
    } else {
      ++finished_first;
    }
    std::vector<std::string> faults = after_the_cut(t);
    if (!faults.empty()) {
      found.emplace_back(t.name + ", cut " + std::to_string(at.count() / 1000) +
                             " us after the start" + (cut.killed ? "" : " (the run had ended)") +
                             ", " + named(commits),
                         std::move(faults));
    }
  }
  EXPECT_EQ(cut_mid_run, cuts_) << "the runs kept ending before their cut";
  report("at random moments", cut_mid_run + finished_first, found,
         std::chrono::steady_clock::now() - started);
}

// The run ends and prints its record; the power goes at once. Everything the record counts and
// every line of the log must be on the disk.
TEST_P(PowerCuts, RightAfterTheReport) {
  const auto started = std::chrono::steady_clock::now();
  Found found;
  for (int k = 0; k < cuts_; ++k) {
    const Trial t = new_trial();
    const ChildRun run = run_driver(args(t), t.cwd);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const DriverRecord record = parse_record(run.output);
    ASSERT_TRUE(record.parsed) << run.output;
    ASSERT_TRUE(record.errors.empty()) << record.errors.front();
    const std::string log_before = fs::exists(t.log()) ? read_file(t.log()) : "";
    testing::PipedChild none;
    cut_and_restart(none, Commits(volumes().size(), Commit::Nothing));
    if (HasFatalFailure()) return;
    // What the report and the log said come first; the files' faults say how.
    std::vector<std::string> faults;
    const int in_place = count_at_new_places(t.folder, t.files);
    if (in_place < record.count) {
      faults.push_back("the record counts " + std::to_string(record.count) + ", but " +
                       std::to_string(in_place) + " files are at their new places");
    }
    const std::string log_after = fs::exists(t.log()) ? read_file(t.log()) : "";
    if (log_after != log_before) {
      const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
      faults.push_back("the log held " + std::to_string(lines(log_before)) +
                       " lines before the cut, and " + std::to_string(lines(log_after)) +
                       " after it");
    }
    for (std::string& f : census_faults(t.folder, t.files, t.log(), Moment::Settled)) {
      faults.push_back(std::move(f));
    }
    if (!faults.empty()) found.emplace_back(t.name, std::move(faults));
  }
  report("right after the report", cuts_, found, std::chrono::steady_clock::now() - started);
}

INSTANTIATE_TEST_SUITE_P(PowerCuts, PowerCuts,
                         ::testing::Combine(::testing::ValuesIn(kWays), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_LogElsewhere" : "_LogBeside");
                         });

}  // namespace
}  // namespace quorvel::reliability
