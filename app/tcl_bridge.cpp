#include "app/tcl_bridge.h"

#include <deque>
#include <mutex>
#include <utility>

#include "app/tcl_bridge_internal.h"

namespace quorvel::app {
namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

TclObj to_tcl(std::string_view text) {
  if (is_ascii(text)) return TclObj(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
  DString ds;
  Tcl_ExternalToUtfDString(BridgeCallbacks::border_encoding(), text.data(),
                           static_cast<int>(text.size()), ds.get());
  return TclObj(Tcl_NewStringObj(Tcl_DStringValue(ds.get()), Tcl_DStringLength(ds.get())));
}

std::string from_tcl(Tcl_Obj* obj) {
  int length = 0;
  const char* utf = Tcl_GetStringFromObj(obj, &length);
  const std::string_view text(utf, static_cast<std::size_t>(length));
  if (is_ascii(text)) return std::string(text);
  DString ds;
  Tcl_UtfToExternalDString(BridgeCallbacks::border_encoding(), utf, length, ds.get());
  return ds.str();
}

namespace {

std::string result_of(Tcl_Interp* interp) { return from_tcl(Tcl_GetObjResult(interp)); }

// Tcl needs NUL-terminated names.
std::string c_name(std::string_view name) { return std::string(name); }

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

// GUI thread. Texts are taken one at a time: the receiver may run the event loop (Tk's
// update), and a wake-up serviced inside it must not show later texts before this one.
int BridgeCallbacks::on_wake(Tcl_Event* event, int /*flags*/) {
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
int BridgeCallbacks::is_own_wake(Tcl_Event* event, ClientData bridge) {
  return event->proc == &on_wake && reinterpret_cast<WakeEvent*>(event)->bridge == bridge;
}

int BridgeCallbacks::run_command(ClientData data, Tcl_Interp* interp, int objc,
                                 Tcl_Obj* const objv[]) {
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

void BridgeCallbacks::command_deleted(ClientData data) {
  static_cast<TclBridge::Command*>(data)->token = nullptr;
}

// The descriptors' handlers only end the wait; the source's check does the work.
void BridgeCallbacks::on_fd_ready(ClientData /*hook*/, int /*mask*/) {}

void BridgeCallbacks::loop_setup(ClientData data, int flags) {
  auto* hook = static_cast<TclBridge::LoopHook*>(data);
  if ((flags & TCL_FILE_EVENTS) == 0) return;
  std::vector<LoopSource::Fd> fds;
  int timeout_ms = -1;
  hook->source->prepare(fds, timeout_ms);
  hook->prepared = true;
  watch_fds(*hook, std::move(fds));
  if (timeout_ms >= 0) {
    Tcl_Time block{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    Tcl_SetMaxBlockTime(&block);
  }
}

void BridgeCallbacks::loop_check(ClientData data, int flags) {
  auto* hook = static_cast<TclBridge::LoopHook*>(data);
  if ((flags & TCL_FILE_EVENTS) == 0 || !std::exchange(hook->prepared, false)) return;
  hook->source->check();
}

void BridgeCallbacks::on_structure(ClientData data, XEvent* event) {
  if (event->type != DestroyNotify) return;
  auto* bridge = static_cast<TclBridge*>(data);
  bridge->main_window_ = nullptr;  // Tk drops its handlers with the window
  bridge->close();
  if (bridge->on_window_gone_) bridge->on_window_gone_();
}

TkInterp::TkInterp(std::string_view app_name) {
  Tcl_FindExecutable(nullptr);  // sets up encodings; the program's own name comes from the system
  BridgeCallbacks::choose_system_encoding();
  interp_ = Tcl_CreateInterp();
  BridgeCallbacks::pin_libraries(interp_);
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
  BridgeCallbacks::forget_platform(*this);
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
    BridgeCallbacks::unwatch_fds(**it);
    loop_hooks_.erase(it);
    return;
  }
}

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
