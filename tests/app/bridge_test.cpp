// The bridge between workers and the window's thread, on a real Tk interpreter: texts keep
// their posting order from any number of threads, nothing arrives once the bridge is closed
// or the window gone, and a handle that outlives the bridge is harmless.

#include <gtest/gtest.h>
#include <tcl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tcl_bridge.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      tk_ = std::make_unique<TkInterp>();
    } catch (const TclError& e) {
      GTEST_FAIL() << "Tk cannot start (the window tests need a display): " << e.what();
    }
    eval("update");  // Tk's own start-up work, before a test may destroy the window
  }

  std::unique_ptr<TclBridge> make_bridge() {
    return std::make_unique<TclBridge>(
        tk_->get(),
        [this](const std::string& text) {
          EXPECT_EQ(std::this_thread::get_id(), gui_thread_);
          received_.push_back(text);
        },
        [this] { ++windows_gone_; });
  }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  int eval(const char* script) { return Tcl_EvalEx(tk_->get(), script, -1, TCL_EVAL_GLOBAL); }
  std::string result() { return Tcl_GetStringResult(tk_->get()); }

  std::unique_ptr<TkInterp> tk_;
  const std::thread::id gui_thread_ = std::this_thread::get_id();
  std::vector<std::string> received_;
  int windows_gone_ = 0;
};

TEST_F(BridgeTest, TextsFromManyThreadsArriveInTheOrderOfTheirPosting) {
  // The receiver runs the event loop, as the results pane does; wake-ups serviced inside it
  // must not overtake the text being shown.
  TclBridge* self = nullptr;
  auto bridge = std::make_unique<TclBridge>(
      tk_->get(),
      [this, &self](const std::string& text) {
        received_.push_back(text);
        self->call({"update"});
      },
      nullptr);
  self = bridge.get();

  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  std::mutex order;  // posting under it makes the posting order the order of the numbers
  int next = 0;
  std::vector<std::thread> threads;
  const Poster poster = bridge->poster();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(order);
        poster.post(std::to_string(next++));
      }
    });
  }
  EXPECT_TRUE(pump_until([&] { return received_.size() == kThreads * kEach; }));
  for (std::thread& t : threads) t.join();
  pump_for(50ms);
  ASSERT_EQ(received_.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(received_[i], std::to_string(i));
}

TEST_F(BridgeTest, NothingArrivesOnceClosedAndAHandleMayOutliveTheBridge) {
  auto bridge = make_bridge();
  const Poster poster = bridge->poster();
  poster.post("delivered");
  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));

  poster.post("queued, then closed");  // its wake-up is in Tcl's queue
  bridge->close();
  poster.post("after close");
  pump_for(100ms);
  EXPECT_EQ(received_, std::vector<std::string>{"delivered"});

  // A wake-up still queued when the bridge goes, and posts from a worker after it is gone.
  auto second = make_bridge();
  const Poster late = second->poster();
  late.post("never shown");
  second.reset();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) late.post("into the void");
  });
  pump_for(100ms);
  stop = true;
  worker.join();
  pump_for(50ms);
  EXPECT_EQ(received_, std::vector<std::string>{"delivered"});
}

TEST_F(BridgeTest, DestroyedMainWindowClosesTheMailboxAndTellsTheOwnerOnce) {
  auto bridge = make_bridge();
  ASSERT_EQ(eval("destroy ."), TCL_OK);
  EXPECT_EQ(windows_gone_, 1);
  bridge->post("too late");
  pump_for(100ms);
  EXPECT_TRUE(received_.empty());
  bridge.reset();
  EXPECT_EQ(windows_gone_, 1);
}

TEST_F(BridgeTest, CommandsCheckTheirArgumentsAndTurnFailuresIntoTclErrors) {
  auto bridge = make_bridge();
  int plain = 0;
  int any = 0;
  bridge->add_command("::t::plain", [&] { ++plain; });
  bridge->add_command(
      "::t::any", [&] { ++any; }, /*any_args=*/true);
  bridge->add_command("::t::fails", [] { throw TclError("it broke"); });

  EXPECT_EQ(eval("::t::plain"), TCL_OK);
  EXPECT_EQ(eval("::t::plain extra"), TCL_ERROR);
  EXPECT_EQ(result(), "wrong # args: should be \"::t::plain\"");
  EXPECT_EQ(eval("::t::any name element write"), TCL_OK);
  EXPECT_EQ(eval("::t::any"), TCL_OK);
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(any, 2);
  EXPECT_EQ(eval("::t::fails"), TCL_ERROR);
  EXPECT_EQ(result(), "it broke");

  EXPECT_EQ(eval("rename ::t::any {}"), TCL_OK);  // deleted by Tcl first: the bridge copes
  bridge.reset();
  EXPECT_EQ(eval("info commands ::t::*"), TCL_OK);
  EXPECT_EQ(result(), "") << "the bridge's commands go with it";
}

TEST_F(BridgeTest, TextKeepsItsBytesBothWays) {
  auto bridge = make_bridge();
  const std::string texts[] = {"plain", "Fotos \xF0\x9F\x93\xB7 \xC3\xBC\xC3\xA9", "{[$x]} \\ \"",
                               ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    bridge->set_var("::t_v", text);
    EXPECT_EQ(bridge->get_var("::t_v"), text);
    // Through a command that builds its result from characters, not from the bytes given.
    EXPECT_EQ(bridge->call({"string", "range", text, "0", "end"}), text);
  }
  bridge->post(texts[1]);
  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0], texts[1]);
  EXPECT_THROW(bridge->get_var("::t_unset"), TclError);
  EXPECT_THROW(bridge->get_bool("::t_v"), TclError);  // "" is not a boolean
}

}  // namespace
}  // namespace quorvel::app
