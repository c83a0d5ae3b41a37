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
// What a volume holds after a cut is what it held at its journal's last commit: the last flush
// that the run asked for, or any moment before the cut, when the journal's timer or another
// program's flush committed it. Each volume commits on its own, so a cut is tried with some
// volumes committed at the moment of the cut and the others at their last flush: at a chosen
// step, each set of them in turn (all of them: the disk holds the run as it stood at that
// step; none: only what the run flushed; the log's volume ahead of the folder's, the folder's
// ahead of the category folders'); at a random moment, each volume by the toss of a coin.
// Right after the report nothing commits but what the run flushed.
//
// QUORVEL_POWER_CUTS sets the cuts of each kind per experiment (default 6; a chosen step is
// cut once for each set of volumes committed, and every kind of step is cut);
// QUORVEL_POWER_SEED fixes the random moments and coins.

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

// Flushes the whole file system that holds path.
void sync_volume(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::syncfs(fd), 0) << path;
  ::close(fd);
}

// The harness's own ground: a cut loses a rename that nothing flushed, and keeps one whose
// folder was flushed. Without this the tests below could pass on a cut that cuts nothing.
TEST(PowerCut, LosesWhatWasNotFlushedAndKeepsWhatWas) {
  testing::TempDir dir;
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
  // What the committed volumes are called in a trial's label.
  std::string named(const std::vector<testing::LoopMount*>& committed) const {
    std::string names;
    for (testing::LoopMount* v : committed) {
      const char* name = v == folder_volume_.get()  ? "folder's"
                         : v == other_volume_.get() ? "categories'"
                                                    : "log's";
      names += std::string(names.empty() ? "" : ", ") + name;
    }
    return names.empty() ? "no volume committed" : "committed: " + names;
  }

  // A fresh folder of kFiles files, made durable before the run, so that a cut can take only
  // what the run did.
  Trial new_trial() {
    Trial t;
    t.name = "t" + std::to_string(trials_++);
    const std::string base = folder_volume_->path() + "/" + t.name;
    t.folder = base + "/folder";
    t.cwd = log_elsewhere_ ? log_volume_->path() + "/" + t.name : base;
    t.files = lay_out_originals(t.folder, way_.rename, kFiles, static_cast<std::uint64_t>(trials_));
    fs::create_directories(t.cwd);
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

  // Cuts the power of every volume, those of committed having committed their journals just
  // before, then, once the stopped driver is killed, mounts each again. The driver stands
  // still meanwhile, so that no volume sees work that another one missed.
  void cut_and_restart(testing::PipedChild& child,
                       const std::vector<testing::LoopMount*>& committed, ChildRun* run = nullptr) {
    if (child.pid > 0) ::kill(child.pid, SIGSTOP);
    for (testing::LoopMount* v : committed) sync_volume(v->path());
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
  // Every set of the volumes, as the bits of a number below 2^volumes.
  const std::vector<testing::LoopMount*> all = volumes();
  std::vector<std::vector<testing::LoopMount*>> sets;
  for (unsigned bits = 0; bits < 1u << all.size(); ++bits) {
    std::vector<testing::LoopMount*> set;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (bits & (1u << i)) set.push_back(all[i]);
    }
    sets.push_back(std::move(set));
  }
  const int per_step = static_cast<int>(sets.size());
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
    for (const std::vector<testing::LoopMount*>& committed : sets) {
      const Trial t = new_trial();
      const std::string label = t.name + ", cut before " + step.call + " #" +
                                std::to_string(step.nth) + " (" + step.text + "), " +
                                named(committed);
      testing::PipedChild child = start_driver(
          args(t, {"--hold-at=" + step.call + ":" + std::to_string(step.nth) + "," + marker}),
          t.cwd);
      for (int i = 0; i < 1000 && !fs::exists(marker) && !has_ended(child.pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const bool held = fs::exists(marker);
      ChildRun cut;
      cut_and_restart(child, committed, &cut);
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
  std::bernoulli_distribution coin(0.5);
  Found found;
  int cut_mid_run = 0, finished_first = 0;
  for (int k = 0; cut_mid_run < cuts_ && k < 4 * cuts_ + 2; ++k) {
    const Trial t = new_trial();
    std::uniform_int_distribution<long long> moment(0, window.count());
    const std::chrono::nanoseconds at(moment(rng_));
    std::vector<testing::LoopMount*> committed;
    for (testing::LoopMount* v : volumes()) {
      if (coin(rng_)) committed.push_back(v);
    }
    testing::PipedChild child = start_driver(args(t), t.cwd);
    std::this_thread::sleep_until(child.started + at);
    ChildRun cut;
    cut_and_restart(child, committed, &cut);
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
                             ", " + named(committed),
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
    cut_and_restart(none, {});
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
