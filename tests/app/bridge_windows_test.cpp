// Windows: Tcl and Tk take their script libraries and encodings from beside the program,
// whatever the environment names, and Tcl's system encoding is the ANSI code page.

#include <gtest/gtest.h>
#include <tcl.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/tcl_bridge.h"
#include "tests/support/temp_dir.h"

namespace quorvel::app {
namespace {

// Sets an environment variable for the test's span and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    _putenv_s(name, value.c_str());
  }
  ~ScopedVariable() { _putenv_s(name_, old_ ? old_->c_str() : ""); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string eval(Tcl_Interp* interp, const std::string& script) {
  if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    ADD_FAILURE() << "Tcl error: " << Tcl_GetStringResult(interp) << "\nin: " << script;
    return "";
  }
  return Tcl_GetStringResult(interp);
}

class LibrariesTest : public quorvel::testing::TempDirTest {};

TEST_F(LibrariesTest, ComeFromBesideTheProgramWhateverTheEnvironmentNames) {
  // Libraries that start without a fault, so that Tcl would keep them if it looked there.
  make_file("elsewhere/tcl/init.tcl", "set ::foreign_tcl_library 1\n");
  make_file("elsewhere/tk/tk.tcl", "set ::foreign_tk_library 1\n");
  const ScopedVariable tcl_library("TCL_LIBRARY", path("elsewhere/tcl"));
  const ScopedVariable tk_library("TK_LIBRARY", path("elsewhere/tk"));

  std::unique_ptr<TkInterp> tk;
  try {
    tk = std::make_unique<TkInterp>();
  } catch (const TclError& e) {
    GTEST_FAIL() << "Tk cannot start (the window tests need a display): " << e.what();
  }
  Tcl_Interp* interp = tk->get();
  const std::string lib =
      eval(interp, "file join [file dirname [file dirname [info nameofexecutable]]] lib");
  EXPECT_EQ(eval(interp, "info library"), lib + "/tcl8.6");
  EXPECT_EQ(eval(interp, "set tk_library"), lib + "/tk8.6");
  EXPECT_EQ(eval(interp, "encoding dirs"), lib + "/tcl8.6/encoding");
  EXPECT_EQ(eval(interp, "info exists ::foreign_tcl_library"), "0");
  EXPECT_EQ(eval(interp, "info exists ::foreign_tk_library"), "0");
  EXPECT_EQ(eval(interp, "encoding system"), "cp" + std::to_string(::GetACP()));
  EXPECT_EQ(eval(interp, "winfo class [ttk::notebook .probe]"), "TNotebook");
}

}  // namespace
}  // namespace quorvel::app
