"""Runs Debian's Orca (/usr/bin/orca, with the arguments given) in a test's private session.

Orca's launcher is made for one desktop session per user: it refuses to start while another
Orca of the same user runs anywhere on the machine (it asks pgrep), and names its process
"orca" so that the others refuse in turn. A test's session is its own (X server, D-Bus
session, home), and other tests, or the user's own reader, may run beside it. So the launcher
is loaded as a module, sees no other Orca and leaves the process name alone; and its debug
log is opened line-buffered, so that the test reads each line as Orca writes it. All else is
the launcher's and Orca's own.
"""

import functools
import importlib.machinery
import importlib.util
import sys

LAUNCHER = "/usr/bin/orca"

loader = importlib.machinery.SourceFileLoader("orca_launcher", LAUNCHER)
launcher = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(launcher)
launcher.otherOrcas = lambda: []
launcher.setProcessName = lambda name: True
launcher.open = functools.partial(open, buffering=1)  # the launcher opens --debug-file
sys.argv[0] = LAUNCHER
sys.exit(launcher.main())
