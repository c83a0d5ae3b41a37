#pragma once

// The one place that speaks to Tcl and Tk. Everything here belongs to the thread that created
// the interpreter (the GUI thread), except Poster, which any thread may use.

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;  // tcl.h declares it as this struct; the header stays free of Tcl

namespace quorvel::app {

// A Tcl script or command failed. what() is the interpreter's result.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An interpreter with Tcl and Tk initialised, deleted on destruction. Its main window opens
// when the event loop first runs.
class TkInterp {
 public:
  // The window's class (WM_CLASS) is app_name with a capital first letter, as Tk makes it.
  // Throws TclError when Tcl or Tk cannot start (no display, no init.tcl).
  explicit TkInterp(std::string_view app_name = "quorvel");
  ~TkInterp();
  TkInterp(const TkInterp&) = delete;
  TkInterp& operator=(const TkInterp&) = delete;

  Tcl_Interp* get() const noexcept { return interp_; }
  // Runs Tk's event loop until every main window is destroyed.
  static void main_loop();

 private:
  Tcl_Interp* interp_;
};

struct Mailbox;

// A handle through which a worker thread hands texts to the GUI thread. Copies share one
// mailbox; a handle may outlive the bridge, and whatever it posts then is dropped.
class Poster {
 public:
  // Any thread. Texts reach the bridge's receiver in the order of their posting, across all
  // handles and threads. Never blocks on the GUI thread and never calls into the interpreter
  // beyond Tcl's thread-safe event queue.
  void post(std::string text) const;

 private:
  friend class TclBridge;
  explicit Poster(std::shared_ptr<Mailbox> box) : box_(std::move(box)) {}
  std::shared_ptr<Mailbox> box_;
};

// Events from outside Tk that the event loop serves as its own: file descriptors to wake it and
// work to do after each wait (on Unix; elsewhere only the wait's bound counts).
class LoopSource {
 public:
  struct Fd {
    int fd;
    bool read;
    bool write;
  };
  virtual ~LoopSource() = default;
  // Before the loop waits: the descriptors that end the wait and the longest wait in
  // milliseconds, -1 for no bound. fds comes empty.
  virtual void prepare(std::vector<Fd>& fds, int& timeout_ms) = 0;
  // After the wait, once for every prepare.
  virtual void check() = 0;
};

#ifndef _WIN32
// A key pressed or released in one of the program's windows, as the X server tells it.
struct KeyEvent {
  bool press = true;       // false: released
  unsigned modifiers = 0;  // X's state mask before this key (ShiftMask, ControlMask, ...)
  unsigned long keysym = 0;
  std::string keysym_name;  // X's name for it: "a", "Left", "KP_Subtract"; empty if it has none
  std::string text;         // what it types, UTF-8: empty for keys that type nothing
  unsigned keycode = 0;
  unsigned long time = 0;  // the server's, in milliseconds
};
#endif

class TclBridge {
 public:
  using Receiver = std::function<void(const std::string&)>;
#ifndef _WIN32
  // Sees a key event before Tk does; true keeps it from Tk (and so from every binding).
  using KeyHook = std::function<bool(const KeyEvent&)>;
#endif

  // receiver gets every posted text on this (the GUI) thread, from inside the event loop.
  // on_window_gone runs once when Tk's main window is destroyed, after the mailbox has closed.
  TclBridge(Tcl_Interp* interp, Receiver receiver, std::function<void()> on_window_gone);
  // Closes the mailbox and removes the commands this bridge made.
  ~TclBridge();
  TclBridge(const TclBridge&) = delete;
  TclBridge& operator=(const TclBridge&) = delete;

  // Evaluates a static script at global level. Throws TclError.
  void eval(std::string_view script) const;
  // Calls one command; every word is passed as one Tcl word, never parsed. Returns the result.
  // Throws TclError.
  std::string call(std::initializer_list<std::string_view> words) const;
  void set_var(std::string_view name, std::string_view value) const;  // throws TclError
  // Sets the variable to a Tcl list of these words, each one element. Throws TclError.
  void set_list(std::string_view name, const std::vector<std::string_view>& words) const;
  std::string get_var(std::string_view name) const;  // throws TclError
  bool get_bool(std::string_view name) const;        // Tcl's boolean forms; throws TclError

  // Makes a Tcl command that calls handler. A command made with any_args ignores its
  // arguments; one without refuses any with the usual "wrong # args" error. A C++ exception
  // thrown by the handler becomes the command's Tcl error.
  void add_command(std::string_view name, std::function<void()> handler, bool any_args = false);

  Poster poster() const { return Poster(mailbox_); }
  void post(std::string text) const { poster().post(std::move(text)); }

  // The event loop serves source from now until remove_loop_source; source must outlive that.
  void add_loop_source(LoopSource& source);
  void remove_loop_source(LoopSource& source);

  // From now on every posted text is dropped, also those not yet delivered. Idempotent.
  void close();

#ifndef _WIN32
  // hook sees every key press and release of the program's windows from now on, before Tk
  // handles it; an empty hook ends that. One hook at a time: a new one takes the old one's
  // place. The hook may run the event loops of other libraries, never Tk's.
  void set_key_hook(KeyHook hook);
#endif

 private:
  friend struct BridgeCallbacks;  // the C callbacks Tcl and Tk call, in tcl_bridge.cpp
  struct Command;
  struct LoopHook;

  Tcl_Interp* interp_;
  Receiver receiver_;
  std::function<void()> on_window_gone_;
  std::shared_ptr<Mailbox> mailbox_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<LoopHook>> loop_hooks_;
  void* main_window_;  // Tk_Window while it exists, then null
#ifndef _WIN32
  KeyHook key_hook_;
  bool key_handler_ = false;  // Tk calls our generic handler
#endif
};

}  // namespace quorvel::app
