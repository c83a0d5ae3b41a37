#!/usr/bin/env bash
# Runs atspi_client.py against the quorvel program $1 on an X server of its own (a display set
# by the caller is not used: a window of another test must not take the Tab presses) and in a
# D-Bus session of its own, where at-spi2-core's accessibility bus and registry start on demand,
# as in a desktop session.
set -euo pipefail
here=$(dirname "$0")
program=$1
for tool in dbus-run-session xdotool Xvfb; do
  command -v "$tool" >/dev/null || { echo "run_atspi_test: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
unset DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
# The clients import their helpers from here: no byte code is left beside them.
export PYTHONDONTWRITEBYTECODE=1
source "$here/../../../scripts/lib/common.sh"
start_private_xvfb 150
# A sanitizer build of the program reads the window tests' leak suppressions, and those for
# the libraries of the accessibility bus that ThreadSanitizer cannot see into.
if [ -n "${QUORVEL_LSAN_SUPPRESSIONS:-}" ]; then
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$QUORVEL_LSAN_SUPPRESSIONS"
fi
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(cd "$here" && pwd)/tsan.supp"
# The accessibility bus is found through the session alone, as on a desktop. Not exec'd: the
# X server goes with this script's exit.
dbus-run-session -- /usr/bin/python3 "$here/atspi_client.py" "$program"
