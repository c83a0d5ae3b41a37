// The life of background runs without a window: what a press posts and when, the refused
// second press, failures that escape a run, and the stop at the end, with real worker threads;
// and the two worker bodies on real folders.

#include "app/background_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the runs post, in the order it arrives, from whichever thread.
class Posted {
 public:
  Runs::Post post() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      cv_.notify_all();
    };
  }
  Strings texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Waits until n texts have arrived; false, remembered, once the time is up.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [&] { return texts_.size() >= n; })) return true;
    timed_out_ = true;
    return false;
  }
  bool timed_out() {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Strings texts_;
  bool timed_out_ = false;
};

// A gate a run's body waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The runs of one test and what their bodies use. A worker that never begins fails its test in
// the test's own bounded wait; closing the runs would then wait for it for ever. So once a wait
// has timed out, the scene is left to the end of the process, neither closed nor freed, since
// a worker that begins late still posts into it.
struct Scene {
  Posted posted;
  Gate gate;
  Runs runs{posted.post()};
};

class SceneFor {
 public:
  SceneFor() : scene_(std::make_unique<Scene>()) {}
  ~SceneFor() {
    if (scene_->posted.timed_out()) static_cast<void>(scene_.release());
  }
  SceneFor(const SceneFor&) = delete;
  SceneFor& operator=(const SceneFor&) = delete;
  Scene* operator->() { return scene_.get(); }

 private:
  std::unique_ptr<Scene> scene_;
};

TEST(Runs, APressPostsItsStartLineAtOnceAndTheReportFromItsWorker) {
  SceneFor scene;
  Posted& posted = scene->posted;
  Gate& gate = scene->gate;
  Runs& runs = scene->runs;
  std::thread::id worker;
  EXPECT_TRUE(runs.start("Starting.", [&](std::stop_token) {
    worker = std::this_thread::get_id();
    gate.wait();
    return std::string("Report");
  }));
  EXPECT_EQ(posted.texts(), Strings{"Starting."}) << "the press waited for the run";
  gate.open();
  ASSERT_TRUE(posted.wait_for(2));
  EXPECT_EQ(posted.texts(), (Strings{"Starting.", "Report"}));
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(Runs, APressWhileARunIsUnderWayIsRefusedThenTheNextIsTaken) {
  SceneFor scene;
  Posted& posted = scene->posted;
  Gate& gate = scene->gate;
  Runs& runs = scene->runs;
  int bodies = 0;
  ASSERT_TRUE(runs.start("First.", [&](std::stop_token) {
    ++bodies;
    gate.wait();
    return std::string("First done");
  }));
  EXPECT_FALSE(runs.start("Second.", [&](std::stop_token) {
    ++bodies;
    return std::string("Second done");
  }));
  gate.open();
  ASSERT_TRUE(posted.wait_for(3));
  EXPECT_EQ(posted.texts(), (Strings{"First.", std::string(kRunUnderWay), "First done"}));

  // Once a run has posted its report, the next press starts a run again, every time.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runs.start("Again.", [](std::stop_token) { return std::string("Done"); })) << i;
    ASSERT_TRUE(posted.wait_for(5 + 2 * i));
  }
  runs.close();
  EXPECT_EQ(bodies, 1);
  const Strings all = posted.texts();
  ASSERT_EQ(all.size(), 103u);
  for (std::size_t i = 3; i < all.size(); i += 2) {
    EXPECT_EQ(all[i], "Again.");
    EXPECT_EQ(all[i + 1], "Done");
  }
}

// Presses in a storm, one after another, each waited for: every press starts a worker that
// begins, runs and reports, and within a bound, so that a worker lost between its creation and
// its start fails here instead of holding the program when it closes.
TEST(Runs, EveryPressOfAStormGetsItsReport) {
  constexpr int kPresses = 3000;
  SceneFor scene;
  Posted& posted = scene->posted;
  Runs& runs = scene->runs;
  for (int i = 0; i < kPresses; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(runs.start("Start " + n, [n](std::stop_token) { return "Report " + n; }))
        << "press " << i << " was refused";
    ASSERT_TRUE(posted.wait_for(2 * static_cast<std::size_t>(i) + 2, 10s))
        << "press " << i << " got no report within 10 s";
  }
  const Strings all = posted.texts();
  ASSERT_EQ(all.size(), 2u * kPresses);
  for (int i = 0; i < kPresses; ++i) {
    ASSERT_EQ(all[2 * i], "Start " + std::to_string(i));
    ASSERT_EQ(all[2 * i + 1], "Report " + std::to_string(i));
  }
}

TEST(Runs, AFailureThatEscapesTheRunIsPostedAsItsErrorLine) {
  struct Case {
    const char* label;
    Runs::Body body;
    const char* posted;
  };
  const Case cases[] = {
      {"exception",
       [](std::stop_token) -> std::string { throw std::runtime_error("the disk went away"); },
       "Error: the disk went away"},
      {"anything else", [](std::stop_token) -> std::string { throw 42; }, "Error: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SceneFor scene;
    Posted& posted = scene->posted;
    Runs& runs = scene->runs;
    ASSERT_TRUE(runs.start("Starting.", c.body));
    ASSERT_TRUE(posted.wait_for(2));
    ASSERT_TRUE(runs.start("Then.", [](std::stop_token) { return std::string("Fine"); }))
        << "a failed run still ends";
    ASSERT_TRUE(posted.wait_for(4));
    EXPECT_EQ(posted.texts(), (Strings{"Starting.", c.posted, "Then.", "Fine"}));
  }
}

TEST(Runs, StopReachesTheRunUnderWayAndCloseWaitsForItsEnd) {
  SceneFor scene;
  Posted& posted = scene->posted;
  Runs& runs = scene->runs;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(runs.start("Starting.", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // the file in progress
    ended = true;
    return std::string("Stopped");
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(posted.texts(), Strings{"Starting."}) << "the run must still be under way";

  const auto asked = std::chrono::steady_clock::now();
  runs.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 150ms) << "stop() waited for the run";
  EXPECT_FALSE(runs.start("Later.", [](std::stop_token) { return std::string("never"); }));
  runs.close();
  EXPECT_TRUE(ended) << "close() returned before the run ended";
  EXPECT_EQ(posted.texts(), (Strings{"Starting.", "Stopped"})) << "a later press posts nothing";
}

TEST(Runs, ClosingWithNoRunUnderWayReturnsAtOnceAndRefusesLaterPresses) {
  SceneFor scene;
  Posted& posted = scene->posted;
  Runs& runs = scene->runs;
  runs.close();
  EXPECT_FALSE(runs.start("Starting.", [](std::stop_token) { return std::string("never"); }));
  EXPECT_EQ(posted.texts(), Strings{});
}

class RunBodies : public quorvel::testing::TempDirTest {};

TEST_F(RunBodies, ReportWhatTheEngineDidAndLetItsLogFailureThrough) {
  make_file("in/a.txt");
  make_file("in/b.jpg");
  FileManager engine(path("operations.log"));
  EXPECT_EQ(run_rename(engine, {path("in"), "replace", "a->z", false}, {}),
            "Successfully renamed 1 files");
  EXPECT_EQ(run_organize(engine, path("in"), {}), "Successfully organized 2 files");
  EXPECT_EQ(run_organize(engine, path("missing"), {}),
            "Successfully organized 0 files\nErrors (1):\n  \u2022 Operation failed: " +
                quorvel::testing::reason_for(quorvel::testing::kNoSuchFolder, path("missing")) +
                "\n");

  make_dir("log");  // the "ERROR:" line of an outer failure cannot be written
  FileManager no_log(path("log"));
  EXPECT_THROW(run_organize(no_log, path("missing"), {}), LogError);

  // Through the runs, that failure is the run's error line.
  SceneFor scene;
  Posted& posted = scene->posted;
  Runs& runs = scene->runs;
  ASSERT_TRUE(runs.start("Starting.", [&](std::stop_token stop) {
    return run_organize(no_log, path("missing"), stop);
  }));
  ASSERT_TRUE(posted.wait_for(2));
  EXPECT_EQ(posted.texts()[1],
            "Error: " + quorvel::testing::reason_for(quorvel::testing::kOpenAFolder, path("log")));
}

}  // namespace
}  // namespace quorvel::app
