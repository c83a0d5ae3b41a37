/*
 * Builds a live window on a Tcl interpreter for each test and gives the tests their means of
 * driving it. Set-up loads a Tcl script of stubs and lookup procedures, creates the app, then
 * reads from its widgets the paths and variable names that later steps use. Lookups and presses go
 * through the two evaluators, which turn a Tcl error into a test failure and an empty string.
 * Reports arrive through the event loop, so waiting means pumping it here on the test's own
 * thread. Tear-down releases a stalled run first, then destroys the app before its interpreter.
 */
#include "tests/app/window_fixture.h"

#include <tcl.h>

#include <thread>

namespace quorvel::app::testing {
namespace {

// The lookups raise a Tcl error unless exactly one widget matches, so a renamed or doubled caption
// fails the test instead of picking a wrong widget. The catch in ::test::one passes over widgets
// that have no -text option.
constexpr const char* kTestSupport = R"tcl(
  namespace eval ::test {
    variable boxes {}
    variable chooser_calls {}
    variable chosen {}
    variable bgerrors {}
  }
  # The real dialogs are kept aside for a test that shows them.
  if {[info commands tk_messageBox] ne ""} { rename tk_messageBox ::test::real_messageBox }
  proc tk_messageBox {args} {
    lappend ::test::boxes $args
    return ok
  }
  if {[info commands tk_chooseDirectory] ne ""} {
    rename tk_chooseDirectory ::test::real_chooseDirectory
  }
  proc tk_chooseDirectory {args} {
    lappend ::test::chooser_calls $args
    return $::test::chosen
  }
  proc ::test::bgerror {message options} { lappend ::test::bgerrors $message }
  interp bgerror {} ::test::bgerror

  # Every widget below w, depth first, children in creation order.
  proc ::test::descendants {w} {
    set out {}
    foreach child [winfo children $w] {
      lappend out $child {*}[::test::descendants $child]
    }
    return $out
  }
  proc ::test::of_class {w cls} {
    set out {}
    foreach d [::test::descendants $w] {
      if {[winfo class $d] eq $cls} { lappend out $d }
    }
    return $out
  }
  proc ::test::only {list what} {
    if {[llength $list] != 1} { error "expected one $what, found [llength $list]: $list" }
    return [lindex $list 0]
  }
  proc ::test::one {w cls text} {
    set out {}
    foreach d [::test::of_class $w $cls] {
      if {![catch {$d cget -text} t] && $t eq $text} { lappend out $d }
    }
    return [::test::only $out "$cls \"$text\" below $w"]
  }
  proc ::test::tab {caption} {
    set nb [::test::only [::test::of_class . TNotebook] notebook]
    foreach t [$nb tabs] {
      if {[$nb tab $t -text] eq $caption} { return $t }
    }
    error "no tab \"$caption\""
  }
  # The -textvariable of the entry in the row of a Browse button.
  proc ::test::path_var {tab} {
    set row [winfo parent [::test::one $tab Button Browse]]
    return [[::test::only [::test::of_class $row Entry] "entry beside Browse"] cget -textvariable]
  }
)tcl";

}  // namespace

// The stubs must be in place before the app exists, and the app before its widgets can be
// searched.
void WindowTest::SetUp() {
  TempDirTest::SetUp();
  try {
    tk_ = std::make_unique<TkInterp>();
  } catch (const TclError& e) {
    GTEST_FAIL() << "Tk cannot start (the window tests need a display): " << e.what();
  }
  tcl(kTestSupport);
  // A Tcl error is recorded without stopping the test, so this check is what ends set-up.
  ASSERT_FALSE(HasFailure());
  app_ = std::make_unique<QuorvelApp>(tk_->get());
  tcl("update");

  form_.rename_tab = tcl("::test::tab {Bulk Rename}");
  form_.organize_tab = tcl("::test::tab {Organize Files}");
  form_.rename_path = tcl({"::test::path_var", form_.rename_tab});
  form_.organize_path = tcl({"::test::path_var", form_.organize_tab});
  form_.pattern = tcl({widget("Radiobutton", "Add Sequence"), "cget", "-variable"});
  form_.single_text_group = tcl({"winfo", "parent", widget("Label", "Replacement Text:")});
  // Written as one script because the brackets must be evaluated; the word-list overload would
  // pass them on as plain text.
  form_.replacement =
      tcl("[lindex [::test::of_class " + form_.single_text_group + " Entry] 0] cget -textvariable");
  form_.find_replace_group = tcl({"winfo", "parent", widget("Label", "Find Text:")});
  const std::string entries = "[::test::of_class " + form_.find_replace_group + " Entry]";
  // Index 0 is the find entry and 1 the replacement, which rests on the order in which the window
  // creates them.
  form_.find = tcl("[lindex " + entries + " 0] cget -textvariable");
  form_.replace = tcl("[lindex " + entries + " 1] cget -textvariable");
  form_.include_subfolders =
      tcl({widget("Checkbutton", "Include Subfolders"), "cget", "-variable"});
  ASSERT_FALSE(HasFailure());
}

void WindowTest::TearDown() {
  if (gate_) gate_->release();  // a run stalled on it would keep the app from going
  if (tk_) {
    // A test that has already called destroy_app() skips this check.
    if (app_) {
      EXPECT_EQ(get("::test::bgerrors"), "") << "errors inside Tk event handlers";
    }
    app_.reset();
    tk_.reset();
  }
  gate_.reset();
  TempDirTest::TearDown();
}

// Later calls in a test return the same gate, so once released it does not stall a second run.
LogGate& WindowTest::gate_log() {
  if (!gate_) gate_ = std::make_unique<LogGate>(path("operations.log"));
  return *gate_;
}

std::string WindowTest::tcl(const std::string& script) {
  Tcl_Interp* interp = tk_->get();
  if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    ADD_FAILURE() << "Tcl error: " << Tcl_GetStringResult(interp) << "\nin: " << script;
    return "";
  }
  return Tcl_GetStringResult(interp);
}

// Words are not parsed again, so a caption with blanks or brackets stays one argument.
std::string WindowTest::tcl(std::initializer_list<std::string_view> words) {
  Tcl_Interp* interp = tk_->get();
  std::vector<Tcl_Obj*> objv;
  std::string shown;
  for (std::string_view word : words) {
    Tcl_Obj* obj = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
    // Tcl_EvalObjv needs a reference held on each word while the command runs.
    Tcl_IncrRefCount(obj);
    objv.push_back(obj);
    shown.append(word).push_back(' ');
  }
  const int code =
      Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* obj : objv) Tcl_DecrRefCount(obj);
  if (code != TCL_OK) {
    ADD_FAILURE() << "Tcl error: " << Tcl_GetStringResult(interp) << "\nin: " << shown;
    return "";
  }
  return Tcl_GetStringResult(interp);
}

std::string WindowTest::widget(const std::string& cls, const std::string& text,
                               const std::string& root) {
  return tcl({"::test::one", root, cls, text});
}

// Both arguments are pasted into a script, so they must hold no blanks or Tcl special characters.
std::string WindowTest::pack_option(const std::string& w, const std::string& option) {
  return tcl("dict get [pack info " + w + "] " + option);
}

void WindowTest::press(const std::string& tab, const std::string& button_text) {
  tcl({widget("Button", button_text, tab), "invoke"});
}

std::string WindowTest::results_text() {
  return tcl("::test::only [::test::of_class . Text] {results pane}");
}

// Stops one character short of the end, leaving out the newline that a Tk text widget keeps there
// itself.
std::string WindowTest::pane() { return tcl({results_text(), "get", "1.0", "end-1c"}); }

// The condition is tested before the deadline, so one that already holds gives true even with a
// zero timeout.
bool WindowTest::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps just when no event was ready, so a backlog drains at full speed.
    if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The extra second lets the condition end the wait: for 100 ms it holds at 100 and the timeout
// would come at 1100.
void WindowTest::pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
}

void WindowTest::expect_pane(const std::string& expected) {
  // The result is dropped because a timeout shows up as a mismatch in the comparison below.
  pump_until([&] { return pane() == expected; });
  pump_for(100ms);
  EXPECT_EQ(pane(), expected);
}

std::string WindowTest::package_fonts_missing() {
  const std::string family = tcl("font actual {Arial 10} -family");
  if (family == "Liberation Sans") return "";
  return "Arial is drawn with \"" + family +
         "\", not Liberation Sans: install fonts-liberation2 (scripts/install-deps.sh does)";
}

std::chrono::milliseconds WindowTest::destroy_app() {
  const auto start = std::chrono::steady_clock::now();
  app_.reset();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Sleeps without pumping events, so the window does not react while this waits.
bool LogGate::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace quorvel::app::testing
