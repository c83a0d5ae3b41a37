#pragma once

// What the bridge's files share: tcl_bridge.cpp holds what every platform does alike, and
// tcl_bridge_posix.cpp and tcl_bridge_windows.cpp each hold their system's part (how text
// crosses the border, where Tcl finds its library, the descriptors the event loop watches,
// the keys Xlib reads). CMake builds the one that fits. Only the bridge's files include it.

#include <tcl.h>
#include <tk.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/tcl_bridge.h"

namespace quorvel::app {

// Holds one reference while C++ keeps the pointer.
class TclObj {
 public:
  explicit TclObj(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
  TclObj(const TclObj& other) : TclObj(other.obj_) {}
  TclObj& operator=(const TclObj&) = delete;
  ~TclObj() { Tcl_DecrRefCount(obj_); }
  Tcl_Obj* get() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

class DString {
 public:
  DString() { Tcl_DStringInit(&ds_); }
  ~DString() { Tcl_DStringFree(&ds_); }
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;
  Tcl_DString* get() { return &ds_; }
  std::string str() { return std::string(Tcl_DStringValue(&ds_), Tcl_DStringLength(&ds_)); }

 private:
  Tcl_DString ds_;
};

// Text from C++ to Tcl and back, through the platform's border encoding.
TclObj to_tcl(std::string_view text);
std::string from_tcl(Tcl_Obj* obj);

struct TclBridge::LoopHook {
  LoopSource* source;
  bool prepared = false;
  std::vector<LoopSource::Fd> watched;  // the descriptors Tcl watches for it now
};

// The C callbacks Tcl and Tk call, and the platform's parts of the bridge; a friend of
// TclBridge.
struct BridgeCallbacks {
  static int on_wake(Tcl_Event* event, int flags);
  static int is_own_wake(Tcl_Event* event, ClientData bridge);
  static int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static void command_deleted(ClientData data);
  static void on_fd_ready(ClientData hook, int mask);
  static void loop_setup(ClientData data, int flags);
  static void loop_check(ClientData data, int flags);
  static void on_structure(ClientData data, XEvent* event);

  // The platform's: the encoding of C++ text (nullptr: the system's), set before the
  // interpreter exists; the script library pinned before Tcl_Init looks for it.
  static Tcl_Encoding border_encoding();
  static void choose_system_encoding();
  static void pin_libraries(Tcl_Interp* interp);
  // Has Tcl watch the descriptors that end the loop's wait for hook, and no others; and none.
  static void watch_fds(TclBridge::LoopHook& hook, std::vector<LoopSource::Fd>&& fds);
  static void unwatch_fds(TclBridge::LoopHook& hook);
  // What the bridge leaves behind in Tk at its end beyond the common part (the key handler).
  static void forget_platform(TclBridge& bridge);
  // Unix: each event Tk reads from the display, before Tk handles it; 1 ends there.
  static int on_generic(ClientData data, XEvent* event);
};

}  // namespace quorvel::app
