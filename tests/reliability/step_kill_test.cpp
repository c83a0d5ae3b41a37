// A kill before every step: each way of organizing or renaming runs once, traced, on a folder of
// two files, to learn the calls by which it changes names or flushes; then, for each of those
// calls, a fresh folder, a run killed just before exactly that call, one more run of the same
// kind, and the census. Whatever the step, the next run reports no error, every file stands
// exactly once at its new place under one name, no work name is left, and every line of the
// log is true. The steps come from the trace, so that the test follows the engine when its
// steps change.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/reliability/exactly_once.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

struct Way {
  const char* label;
  bool rename;
  bool across;        // the category folders lead to a tmpfs: copy, place, remove the source
  bool no_noreplace;  // put aside, hard link, unlink
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.label; }

const Way kWays[] = {
    {"OrganizeWithin", false, false, false}, {"OrganizeWithinByLink", false, false, true},
    {"OrganizeAcross", false, true, false},  {"Rename", true, false, false},
    {"RenameByLink", true, false, true},
};

class StepKills : public testing::TempDirTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (GetParam().across) {
      other_ = std::make_unique<testing::TmpfsMount>(path("other"), 16 << 20);
      if (!other_->ok())
        GTEST_SKIP() << "needs a tmpfs for moves across volumes: " << other_->why();
    }
  }
  void TearDown() override {
    other_.reset();
    TempDirTest::TearDown();
  }

  struct Trial {
    std::string cwd;     // holds the log
    std::string folder;  // cwd/folder
    std::string other;   // across volumes: where the category folders lead
    std::vector<Original> files;
  };
  Trial new_trial() {
    const std::string name = "t" + std::to_string(trials_++);
    Trial t{path(name), path(name + "/folder"), "", {}};
    t.files =
        lay_out_originals(t.folder, GetParam().rename, 2, static_cast<std::uint64_t>(trials_));
    if (GetParam().across) {
      t.other = other_->path() + "/" + name;
      for (const Original& o : t.files) {
        const std::string category = fs::path(o.to).parent_path().string();
        fs::create_directories(t.other + "/" + category);
        fs::create_directory_symlink(t.other + "/" + category, t.folder + "/" + category);
      }
    }
    return t;
  }
  std::vector<std::string> args(const Trial& t, std::vector<std::string> options = {}) const {
    if (GetParam().no_noreplace) options.emplace_back("--no-noreplace");
    if (GetParam().rename) {
      options.insert(options.end(), {"rename", t.folder, "replace", "src_->dst_"});
    } else {
      options.insert(options.end(), {"organize", t.folder});
    }
    return options;
  }

  std::unique_ptr<testing::TmpfsMount> other_;
  int trials_ = 0;
};

TEST_P(StepKills, TheNextRunFinishesEveryStepExactlyOnce) {
  const Trial traced = new_trial();
  const std::string trace = path("trace.txt");
  const ChildRun run = run_driver(args(traced, {"--trace=" + trace}), traced.cwd);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord first = parse_record(run.output);
  ASSERT_EQ(first.count, 2) << run.output;
  std::vector<std::pair<std::string, std::string>> places = {{traced.folder, "folder"}};
  if (GetParam().across) places.emplace_back(traced.other, "other");
  const std::vector<Step> steps = traced_steps(trace, places);
  ASSERT_FALSE(steps.empty()) << "the traced run changed no name and flushed nothing";

  std::map<std::size_t, std::vector<std::string>> found;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Trial t = new_trial();
    const ChildRun killed =
        run_driver(args(t, {"--die-at=" + step.call + ":" + std::to_string(step.nth)}), t.cwd);
    std::vector<std::string>& faults = found[i];
    if (!killed.killed) {
      faults.push_back("the run ended before this step: its steps differ from the traced run's (" +
                       killed.output + ")");
      continue;
    }
    for (const std::string& f :
         census_faults(t.folder, t.files, t.cwd + "/operations.log", Moment::Crashed)) {
      faults.push_back("after the kill: " + f);
    }
    const ChildRun next = run_driver(args(t), t.cwd);
    const DriverRecord r = parse_record(next.output);
    if (next.exit_code != 0 || !r.parsed || r.thrown) {
      faults.push_back("the next run broke: " + next.output);
    }
    for (const std::string& f :
         census_faults(t.folder, t.files, t.cwd + "/operations.log", Moment::Settled)) {
      faults.push_back("after the next run: " + f);
    }
    for (const std::string& e : r.errors) faults.push_back("the next run reports: " + e);
  }
  int faulty = 0;
  for (const auto& [i, faults] : found) {
    if (faults.empty()) continue;
    ++faulty;
    std::string text;
    for (const std::string& f : faults) text += "\n  " + f;
    ADD_FAILURE() << "killed before step " << i + 1 << " of " << steps.size() << ", "
                  << steps[i].call << " #" << steps[i].nth << " (" << steps[i].text << "):" << text;
  }
  std::printf("kill before every step, %s: %zu steps, %d with faults\n", GetParam().label,
              steps.size(), faulty);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::printf("  %2zu %s %s\n", i + 1, found[i].empty() ? "ok    " : "FAULTS",
                steps[i].text.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(StepKills, StepKills, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quorvel::reliability
