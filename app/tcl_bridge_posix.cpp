// The bridge on Linux and other X11 systems: text crosses the border in the system's
// encoding, Tcl finds its library where the system installed it, loop sources wake Tcl
// through file handlers, and the keys come from Xlib.

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <langinfo.h>
#include <locale.h>

#include <string>
#include <utility>

#include "app/tcl_bridge_internal.h"

namespace quorvel::app {
namespace {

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
void choose_utf8_without_locale() {
  if (in_c_locale()) Tcl_SetSystemEncoding(nullptr, "utf-8");
}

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
}  // namespace

// C++ holds text in the system's encoding (the bytes of file names); Tcl holds its own UTF-8,
// which differs for characters beyond the BMP and for bytes that are not UTF-8. Converting at
// the border gives the engine the same bytes that Tcl's own file commands would use.
Tcl_Encoding BridgeCallbacks::border_encoding() { return nullptr; }

void BridgeCallbacks::choose_system_encoding() { choose_utf8_without_locale(); }

// Tcl finds them where Debian installed them.
void BridgeCallbacks::pin_libraries(Tcl_Interp* /*interp*/) {}

void BridgeCallbacks::watch_fds(TclBridge::LoopHook& hook, std::vector<LoopSource::Fd>&& fds) {
  for (const LoopSource::Fd& old : hook.watched) {
    bool kept = false;
    for (const LoopSource::Fd& now : fds) kept = kept || now.fd == old.fd;
    if (!kept) Tcl_DeleteFileHandler(old.fd);
  }
  for (const LoopSource::Fd& now : fds) {
    const int mask = (now.read ? TCL_READABLE : 0) | (now.write ? TCL_WRITABLE : 0);
    Tcl_CreateFileHandler(now.fd, mask, &on_fd_ready, &hook);
  }
  hook.watched = std::move(fds);
}

void BridgeCallbacks::unwatch_fds(TclBridge::LoopHook& hook) {
  for (const LoopSource::Fd& fd : hook.watched) Tcl_DeleteFileHandler(fd.fd);
  hook.watched.clear();
}

void BridgeCallbacks::forget_platform(TclBridge& bridge) { bridge.set_key_hook(nullptr); }

int BridgeCallbacks::on_generic(ClientData data, XEvent* event) {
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
}  // namespace quorvel::app
