#pragma once

// The real Quorvel window on a real interpreter, built afresh for every test inside a fresh
// temporary folder (the working directory, so "operations.log" lands there). Tests drive it
// as Tcl would: they find widgets by walking "winfo children", set the form's Tk variables,
// invoke buttons, and run the event loop until the reports arrive.
//
// The two modal dialogs are replaced at the Tcl level: tk_messageBox records its arguments
// in ::test::boxes and answers "ok"; tk_chooseDirectory records its arguments in
// ::test::chooser_calls and answers ::test::chosen.

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/quorvel_app.h"
#include "app/tcl_bridge.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace quorvel::app::testing {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The start lines the runs post first.
constexpr const char* kRenameStart = "Starting bulk rename operation...";
constexpr const char* kOrganizeStart = "Starting file organization...";

// Makes "operations.log" a gate: a run stalls inside the engine when it comes to write its
// first log line, until release() (or, as a guard against a hung test, a minute) lets it
// through; from then on every line goes through without waiting. On Linux the log is a named
// pipe whose reading end opens at release; on Windows the gate holds a lock on the whole log
// file, the lock every append takes first.
class LogGate {
 public:
  explicit LogGate(std::string path);
  ~LogGate();  // the log is an ordinary file again for later runs
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  void release();
  std::vector<std::string> lines();  // the whole lines written so far, without line ends
  // Waits until at least n whole lines have been written; false on timeout.
  bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout = 20s);

 private:
  struct Impl;  // log_gate_posix.cpp, log_gate_windows.cpp
  std::unique_ptr<Impl> impl_;
};

// The names the form's controls are linked to, read from the widgets themselves.
struct Form {
  std::string rename_tab, organize_tab;
  std::string rename_path, pattern, replacement, find, replace, include_subfolders;
  std::string organize_path;
  std::string single_text_group, find_replace_group;  // the two frames that swap places
};

class WindowTest : public quorvel::testing::TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Evaluates script at global level. A Tcl error fails the test and gives "".
  std::string tcl(const std::string& script);
  // One command, each word passed as it is.
  std::string tcl(std::initializer_list<std::string_view> words);
  void set(const std::string& var, const std::string& value) { tcl({"set", var, value}); }
  std::string get(const std::string& var) { return tcl({"set", var}); }

  // The one widget of class cls below root whose -text is text; fails the test otherwise.
  std::string widget(const std::string& cls, const std::string& text,
                     const std::string& root = ".");
  std::string pack_option(const std::string& w, const std::string& option);
  void press(const std::string& tab, const std::string& button_text);

  std::string results_text();  // the results pane's text widget
  std::string pane();          // everything the pane holds

  // Runs the event loop until done() holds or timeout passes; returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
  void pump_for(std::chrono::milliseconds span);
  // Waits until the pane holds expected, then lets a little more time pass, so that a text
  // arriving late still fails the check.
  void expect_pane(const std::string& expected);

  // Empty when Arial is drawn with Liberation Sans, the font the package brings in
  // (fonts-liberation2); otherwise why a test that measures text cannot trust its measures.
  std::string package_fonts_missing();

  // Destroys the app (waiting as its destructor waits) and returns how long that took.
  std::chrono::milliseconds destroy_app();

  // Makes "operations.log" a LogGate, so the next run stalls at its first log line.
  LogGate& gate_log();

  std::unique_ptr<TkInterp> tk_;
  std::unique_ptr<QuorvelApp> app_;
  Form form_;
  std::unique_ptr<LogGate> gate_;
};

using quorvel::testing::today;

}  // namespace quorvel::app::testing
