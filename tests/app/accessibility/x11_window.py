"""The X calls that the accessibility tests make themselves, through ctypes and libX11: the
window manager's part (there is none on their private X servers)."""

import ctypes

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                ("pad", ctypes.c_long * 24)]


def root_window():
    """The root window of the display in DISPLAY."""
    display = _x11.XOpenDisplay(None)
    root = _x11.XDefaultRootWindow(display)
    _x11.XCloseDisplay(display)
    return root


def close_window(window_id):
    """Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window."""
    display = _x11.XOpenDisplay(None)
    event = _ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window_id
    event.message_type = _x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = _x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    _x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    _x11.XFlush(display)
    _x11.XCloseDisplay(display)
