"""Listens on the accessibility bus as a screen reader does, for the window benchmark: with a
client listening, the window's bridge sends every event it has, as it would for Orca. Prints how
many events it heard when it is ended (SIGTERM)."""

import signal
import sys

import pyatspi

heard = 0


def on_event(_event):
    global heard
    heard += 1


def stop(*_args):
    print("accessibility listener: %d events heard" % heard, flush=True)
    pyatspi.Registry.stop()


for kind in ("focus:", "object:", "window:"):
    pyatspi.Registry.registerEventListener(on_event, kind)
signal.signal(signal.SIGTERM, stop)
print("accessibility listener: listening", flush=True)
sys.stdout.flush()
pyatspi.Registry.start()
