// The bridge on Windows: text crosses the border as UTF-8, Tcl's library is pinned beside
// the program, and loop sources bound the wait only (Tcl waits on the thread's messages, not
// on descriptors).

#include <string_view>

#include "app/tcl_bridge_internal.h"

namespace quorvel::app {
namespace {

// Tcl finds its script library relative to the program, in the layout the installer and the
// build tree share: bin\quorvel.exe beside lib\tcl8.6 and lib\tk8.6. The places are pinned
// before Tcl_Init and Tk_Init look, so that neither TCL_LIBRARY and TK_LIBRARY nor another
// Tcl installed on the machine can lend the program a library of a different version. The
// encodings come from there too, and the system encoding (the ANSI code page, which Tcl
// uses for the environment and for its own channels) is set again from them.
constexpr std::string_view kFindLibraries = R"tcl(
  apply {{} {
    set lib [file join [file dirname [file dirname [file normalize [info nameofexecutable]]]] lib]
    set ::tcl_library [file join $lib tcl8.6]
    set ::tk_library [file join $lib tk8.6]
    encoding dirs [list [file join $::tcl_library encoding]]
  }}
)tcl";

}  // namespace

// C++ holds UTF-8 (the engine's paths are UTF-8, and so are the program's own texts), while
// Tcl's system encoding on Windows is the ANSI code page: the border converts from and to
// UTF-8 by name, never through the system encoding.
Tcl_Encoding BridgeCallbacks::border_encoding() {
  static const Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
  return utf8;
}

// Once the encodings are found, in pin_libraries.
void BridgeCallbacks::choose_system_encoding() {}

void BridgeCallbacks::pin_libraries(Tcl_Interp* interp) {
  if (Tcl_EvalEx(interp, kFindLibraries.data(), static_cast<int>(kFindLibraries.size()),
                 TCL_EVAL_GLOBAL) != TCL_OK) {
    return;  // Tcl_Init then says what it could not find
  }
  DString name;
  Tcl_SetSystemEncoding(nullptr, Tcl_GetEncodingNameFromEnvironment(name.get()));
}

// Tcl's notifier waits on the thread's messages; the loop sources bound the wait alone.
void BridgeCallbacks::watch_fds(TclBridge::LoopHook& /*hook*/,
                                std::vector<LoopSource::Fd>&& /*fds*/) {}
void BridgeCallbacks::unwatch_fds(TclBridge::LoopHook& /*hook*/) {}

// Keys reach Tk through the system's messages, and the bridge hooks none of them.
void BridgeCallbacks::forget_platform(TclBridge& /*bridge*/) {}
int BridgeCallbacks::on_generic(ClientData /*data*/, XEvent* /*event*/) { return 0; }

}  // namespace quorvel::app
