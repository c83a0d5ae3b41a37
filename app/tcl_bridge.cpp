#include "app/tcl_bridge.h"

#include <tcl.h>
#include <tk.h>

#include <deque>
#include <mutex>
#include <utility>

#ifndef _WIN32
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <langinfo.h>
#include <locale.h>
#endif

namespace quorvel::app {
namespace {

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

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

#ifdef _WIN32
// C++ holds UTF-8 (the engine's paths are UTF-8, and so are the program's own texts), while
// Tcl's system encoding on Windows is the ANSI code page: the border converts from and to
// UTF-8 by name, never through the system encoding.
Tcl_Encoding border_encoding() {
  static const Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
  return utf8;
}
#else
// C++ holds text in the system's encoding (the bytes of file names); Tcl holds its own UTF-8,
// which differs for characters beyond the BMP and for bytes that are not UTF-8. Converting at
// the border gives the engine the same bytes that Tcl's own file commands would use.
Tcl_Encoding border_encoding() { return nullptr; }
#endif

TclObj to_tcl(std::string_view text) {
  if (is_ascii(text)) return TclObj(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
  DString ds;
  Tcl_ExternalToUtfDString(border_encoding(), text.data(), static_cast<int>(text.size()), ds.get());
  return TclObj(Tcl_NewStringObj(Tcl_DStringValue(ds.get()), Tcl_DStringLength(ds.get())));
}

std::string from_tcl(Tcl_Obj* obj) {
  int length = 0;
  const char* utf = Tcl_GetStringFromObj(obj, &length);
  const std::string_view text(utf, static_cast<std::size_t>(length));
  if (is_ascii(text)) return std::string(text);
  DString ds;
  Tcl_UtfToExternalDString(border_encoding(), utf, length, ds.get());
  return ds.str();
}

std::string result_of(Tcl_Interp* interp) { return from_tcl(Tcl_GetObjResult(interp)); }

#ifdef _WIN32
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

void choose_system_encoding() {}  // once the encodings are found, in pin_libraries

void pin_libraries(Tcl_Interp* interp) {
  if (Tcl_EvalEx(interp, kFindLibraries.data(), static_cast<int>(kFindLibraries.size()),
                 TCL_EVAL_GLOBAL) != TCL_OK) {
    return;  // Tcl_Init then says what it could not find
  }
  DString name;
  Tcl_SetSystemEncoding(nullptr, Tcl_GetEncodingNameFromEnvironment(name.get()));
}
#else
// True when the environment names no locale, or one that does not exist: the C locale, whose
// codeset is ASCII. Tcl then takes every byte as Latin-1, and all UTF-8 text (the bullets of
// a report, most file names) shows garbled.
bool in_c_locale() {
  const locale_t chosen = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (chosen == nullptr) return true;
  const bool ascii = std::string_view(nl_langinfo_l(CODESET, chosen)) == "ANSI_X3.4-1968";
  freelocale(chosen);
  return ascii;
}

// Without a locale, texts and names are read as UTF-8, as in a UTF-8 locale. Set before the
// interpreter exists, which reads the environment with it.
void choose_system_encoding() {
  if (in_c_locale()) Tcl_SetSystemEncoding(nullptr, "utf-8");
}

void pin_libraries(Tcl_Interp* /*interp*/) {}  // Tcl finds them where Debian installed them
#endif

// Tcl needs NUL-terminated names.
std::string c_name(std::string_view name) { return std::string(name); }

#ifndef _WIN32
void append_utf8(std::string& out, unsigned long c) {
  auto byte = [&](unsigned long b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

// The character a keysym types, as Xlib's XLookupString finds it (Control makes the control
// character of a letter), but for every Unicode keysym and in UTF-8; 0 for none. Keysyms of
// the old national sets beyond Latin-1 type nothing here.
unsigned long typed_char(unsigned long keysym, unsigned modifiers) {
  unsigned long c = 0;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    c = keysym;
  } else if ((keysym & 0xFF000000UL) == 0x01000000UL) {
    c = keysym & 0x00FFFFFFUL;
  } else if (keysym == XK_KP_Space) {
    c = ' ';
  } else if ((keysym >= XK_BackSpace && keysym <= XK_Clear) || keysym == XK_Return ||
             keysym == XK_Escape || keysym == XK_KP_Tab || keysym == XK_KP_Enter ||
             (keysym >= XK_KP_Multiply && keysym <= XK_KP_9) || keysym == XK_KP_Equal ||
             keysym == XK_Delete) {
    c = keysym & 0x7F;
  }
  if ((modifiers & ControlMask) != 0) {
    if ((c >= '@' && c < 0x7F) || c == ' ') {
      c &= 0x1F;
    } else if (c == '2') {
      c = 0;
    } else if (c >= '3' && c <= '7') {
      c -= '3' - 0x1B;
    } else if (c == '8') {
      c = 0x7F;
    } else if (c == '/') {
      c = 0x1F;
    }
  }
  return c;
}

KeyEvent key_event(XKeyEvent& x) {
  KeyEvent key;
  key.press = x.type == KeyPress;
  key.modifiers = x.state;
  key.keycode = x.keycode;
  key.time = x.time;
  char bytes[32];
  KeySym keysym = NoSymbol;
  XLookupString(&x, bytes, sizeof bytes, &keysym, nullptr);  // the keysym the level names
  key.keysym = keysym;
  if (const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym)) {
    key.keysym_name = name;
  }
  const unsigned long c = typed_char(keysym, x.state);
  // Control-2 types NUL, which a text cannot hold.
  if (c != 0) append_utf8(key.text, c);
  return key;
}
#endif

}  // namespace

// Shared by the bridge and every Poster. Only the lock guards it; the bridge pointer is set
// once, before any Poster exists, and is dereferenced on the GUI thread only.
struct Mailbox {
  Mailbox(Tcl_ThreadId thread, TclBridge* owner) : gui_thread(thread), bridge(owner) {}

  const Tcl_ThreadId gui_thread;
  TclBridge* const bridge;
  std::mutex mu;
  std::deque<std::string> texts;
  bool wake_pending = false;  // a wake-up is queued and will drain texts
  bool closed = false;
};

struct TclBridge::LoopHook {
  LoopSource* source;
  bool prepared = false;
  std::vector<LoopSource::Fd> watched;  // the descriptors Tcl watches for it now
};

struct TclBridge::Command {
  std::function<void()> handler;
  bool any_args;
  Tcl_Command token = nullptr;  // null once Tcl has deleted the command
};

namespace {

// Header first, nothing to destroy: Tcl ckfrees the event after on_wake returns 1.
struct WakeEvent {
  Tcl_Event header;
  TclBridge* bridge;
};

}  // namespace

struct BridgeCallbacks {
  // GUI thread. Texts are taken one at a time: the receiver may run the event loop (Tk's
  // update), and a wake-up serviced inside it must not show later texts before this one.
  static int on_wake(Tcl_Event* event, int /*flags*/) {
    TclBridge& bridge = *reinterpret_cast<WakeEvent*>(event)->bridge;
    Mailbox& box = *bridge.mailbox_;
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(box.mu);
        if (box.closed || box.texts.empty()) {
          box.wake_pending = false;
          return 1;
        }
        text = std::move(box.texts.front());
        box.texts.pop_front();
      }
      try {
        bridge.receiver_(text);
      } catch (const std::exception& e) {
        // Nothing may unwind through Tcl's C frames; Tk reports it as any script error.
        Tcl_SetObjResult(bridge.interp_, to_tcl(e.what()).get());
        Tcl_BackgroundException(bridge.interp_, TCL_ERROR);
      }
    }
  }

  // A wake-up being serviced has its proc cleared by Tcl, so it never matches here.
  static int is_own_wake(Tcl_Event* event, ClientData bridge) {
    return event->proc == &on_wake && reinterpret_cast<WakeEvent*>(event)->bridge == bridge;
  }

  static int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* command = static_cast<TclBridge::Command*>(data);
    if (objc != 1 && !command->any_args) {
      Tcl_WrongNumArgs(interp, 1, objv, nullptr);
      return TCL_ERROR;
    }
    try {
      command->handler();
    } catch (const std::exception& e) {
      Tcl_SetObjResult(interp, to_tcl(e.what()).get());
      return TCL_ERROR;
    }
    Tcl_ResetResult(interp);  // the handler's own calls leave their results behind
    return TCL_OK;
  }

  static void command_deleted(ClientData data) {
    static_cast<TclBridge::Command*>(data)->token = nullptr;
  }

  // The descriptors' handlers only end the wait; the source's check does the work.
  static void on_fd_ready(ClientData /*hook*/, int /*mask*/) {}

  static void loop_setup(ClientData data, int flags) {
    auto* hook = static_cast<TclBridge::LoopHook*>(data);
    if ((flags & TCL_FILE_EVENTS) == 0) return;
    std::vector<LoopSource::Fd> fds;
    int timeout_ms = -1;
    hook->source->prepare(fds, timeout_ms);
    hook->prepared = true;
#ifndef _WIN32
    for (const LoopSource::Fd& old : hook->watched) {
      bool kept = false;
      for (const LoopSource::Fd& now : fds) kept = kept || now.fd == old.fd;
      if (!kept) Tcl_DeleteFileHandler(old.fd);
    }
    for (const LoopSource::Fd& now : fds) {
      const int mask = (now.read ? TCL_READABLE : 0) | (now.write ? TCL_WRITABLE : 0);
      Tcl_CreateFileHandler(now.fd, mask, &on_fd_ready, hook);
    }
    hook->watched = std::move(fds);
#endif
    if (timeout_ms >= 0) {
      Tcl_Time block{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      Tcl_SetMaxBlockTime(&block);
    }
  }

  static void loop_check(ClientData data, int flags) {
    auto* hook = static_cast<TclBridge::LoopHook*>(data);
    if ((flags & TCL_FILE_EVENTS) == 0 || !std::exchange(hook->prepared, false)) return;
    hook->source->check();
  }

#ifndef _WIN32
  // Tk hands each event it reads from the display here before it handles it; 1 ends there.
  static int on_generic(ClientData data, XEvent* event) {
    if (event->type != KeyPress && event->type != KeyRelease) return 0;
    // A copy: the hook may set another while it runs.
    const TclBridge::KeyHook hook = static_cast<TclBridge*>(data)->key_hook_;
    if (!hook) return 0;
    try {
      return hook(key_event(event->xkey)) ? 1 : 0;
    } catch (const std::exception& e) {
      Tcl_SetObjResult(static_cast<TclBridge*>(data)->interp_, to_tcl(e.what()).get());
      Tcl_BackgroundException(static_cast<TclBridge*>(data)->interp_, TCL_ERROR);
      return 0;
    }
  }
#endif

  static void on_structure(ClientData data, XEvent* event) {
    if (event->type != DestroyNotify) return;
    auto* bridge = static_cast<TclBridge*>(data);
    bridge->main_window_ = nullptr;  // Tk drops its handlers with the window
    bridge->close();
    if (bridge->on_window_gone_) bridge->on_window_gone_();
  }
};

TkInterp::TkInterp(std::string_view app_name) {
  Tcl_FindExecutable(nullptr);  // sets up encodings; the program's own name comes from the system
  choose_system_encoding();
  interp_ = Tcl_CreateInterp();
  pin_libraries(interp_);
  // Tk names the application, and the window's class, after argv0.
  Tcl_SetVar2Ex(interp_, "argv0", nullptr, to_tcl(app_name).get(), TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string why = result_of(interp_);
    Tcl_DeleteInterp(interp_);
    throw TclError(why);
  }
}

TkInterp::~TkInterp() { Tcl_DeleteInterp(interp_); }

void TkInterp::main_loop() { Tk_MainLoop(); }

void Poster::post(std::string text) const {
  Mailbox& box = *box_;
  std::lock_guard lock(box.mu);
  if (box.closed) return;
  box.texts.push_back(std::move(text));
  if (std::exchange(box.wake_pending, true)) return;  // the queued wake-up drains this too
  auto* event = reinterpret_cast<WakeEvent*>(ckalloc(sizeof(WakeEvent)));
  event->header.proc = &BridgeCallbacks::on_wake;
  event->header.nextPtr = nullptr;
  event->bridge = box.bridge;
  // Queued under the lock: close() either finds this event in the queue or keeps it from
  // being queued at all, so no wake-up can name a bridge that is gone.
  Tcl_ThreadQueueEvent(box.gui_thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(box.gui_thread);
}

TclBridge::TclBridge(Tcl_Interp* interp, Receiver receiver, std::function<void()> on_window_gone)
    : interp_(interp),
      receiver_(std::move(receiver)),
      on_window_gone_(std::move(on_window_gone)),
      mailbox_(std::make_shared<Mailbox>(Tcl_GetCurrentThread(), this)),
      main_window_(Tk_MainWindow(interp)) {
  if (main_window_ == nullptr) throw TclError(result_of(interp));
  Tcl_Preserve(interp_);
  Tk_CreateEventHandler(static_cast<Tk_Window>(main_window_), StructureNotifyMask,
                        &BridgeCallbacks::on_structure, this);
}

TclBridge::~TclBridge() {
  close();
#ifndef _WIN32
  set_key_hook(nullptr);
#endif
  while (!loop_hooks_.empty()) remove_loop_source(*loop_hooks_.back()->source);
  if (main_window_ != nullptr) {
    Tk_DeleteEventHandler(static_cast<Tk_Window>(main_window_), StructureNotifyMask,
                          &BridgeCallbacks::on_structure, this);
  }
  if (!Tcl_InterpDeleted(interp_)) {
    for (const auto& command : commands_) {
      if (command->token != nullptr) Tcl_DeleteCommandFromToken(interp_, command->token);
    }
  }
  Tcl_Release(interp_);
}

void TclBridge::eval(std::string_view script) const {
  if (Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL) !=
      TCL_OK) {
    throw TclError(result_of(interp_));
  }
}

std::string TclBridge::call(std::initializer_list<std::string_view> words) const {
  std::vector<TclObj> held;
  held.reserve(words.size());
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (std::string_view word : words) {
    held.push_back(to_tcl(word));
    objv.push_back(held.back().get());
  }
  if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
      TCL_OK) {
    throw TclError(result_of(interp_));
  }
  return result_of(interp_);
}

void TclBridge::set_var(std::string_view name, std::string_view value) const {
  TclObj held = to_tcl(value);
  if (Tcl_SetVar2Ex(interp_, c_name(name).c_str(), nullptr, held.get(),
                    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(result_of(interp_));
  }
}

void TclBridge::set_list(std::string_view name, const std::vector<std::string_view>& words) const {
  TclObj list(Tcl_NewListObj(0, nullptr));
  for (std::string_view word : words) {
    if (Tcl_ListObjAppendElement(interp_, list.get(), to_tcl(word).get()) != TCL_OK) {
      throw TclError(result_of(interp_));
    }
  }
  if (Tcl_SetVar2Ex(interp_, c_name(name).c_str(), nullptr, list.get(),
                    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(result_of(interp_));
  }
}

std::string TclBridge::get_var(std::string_view name) const {
  Tcl_Obj* value =
      Tcl_GetVar2Ex(interp_, c_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) throw TclError(result_of(interp_));
  return from_tcl(value);
}

bool TclBridge::get_bool(std::string_view name) const {
  Tcl_Obj* value =
      Tcl_GetVar2Ex(interp_, c_name(name).c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  int on = 0;
  if (value == nullptr || Tcl_GetBooleanFromObj(interp_, value, &on) != TCL_OK) {
    throw TclError(result_of(interp_));
  }
  return on != 0;
}

void TclBridge::add_command(std::string_view name, std::function<void()> handler, bool any_args) {
  auto command = std::make_unique<Command>();
  command->handler = std::move(handler);
  command->any_args = any_args;
  command->token =
      Tcl_CreateObjCommand(interp_, c_name(name).c_str(), &BridgeCallbacks::run_command,
                           command.get(), &BridgeCallbacks::command_deleted);
  commands_.push_back(std::move(command));
}

void TclBridge::add_loop_source(LoopSource& source) {
  auto hook = std::make_unique<LoopHook>();
  hook->source = &source;
  Tcl_CreateEventSource(&BridgeCallbacks::loop_setup, &BridgeCallbacks::loop_check, hook.get());
  loop_hooks_.push_back(std::move(hook));
}

void TclBridge::remove_loop_source(LoopSource& source) {
  for (auto it = loop_hooks_.begin(); it != loop_hooks_.end(); ++it) {
    if ((*it)->source != &source) continue;
    Tcl_DeleteEventSource(&BridgeCallbacks::loop_setup, &BridgeCallbacks::loop_check, it->get());
#ifndef _WIN32
    for (const LoopSource::Fd& fd : (*it)->watched) Tcl_DeleteFileHandler(fd.fd);
#endif
    loop_hooks_.erase(it);
    return;
  }
}

#ifndef _WIN32
void TclBridge::set_key_hook(KeyHook hook) {
  key_hook_ = std::move(hook);
  if (key_hook_ && !key_handler_) {
    Tk_CreateGenericHandler(&BridgeCallbacks::on_generic, this);
    key_handler_ = true;
  } else if (!key_hook_ && key_handler_) {
    Tk_DeleteGenericHandler(&BridgeCallbacks::on_generic, this);
    key_handler_ = false;
  }
}
#endif

void TclBridge::close() {
  {
    std::lock_guard lock(mailbox_->mu);
    if (std::exchange(mailbox_->closed, true)) return;
    mailbox_->texts.clear();
  }
  // On the GUI thread, whose queue this searches; no post can queue a wake-up any more.
  Tcl_DeleteEvents(&BridgeCallbacks::is_own_wake, this);
}

}  // namespace quorvel::app
