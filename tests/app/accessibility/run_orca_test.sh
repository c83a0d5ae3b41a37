#!/usr/bin/env bash
# Runs orca_client.py against the quorvel program $1: Orca, Debian's screen reader, speaks the
# window as a keyboard user tabs through it. On an X server of its own and in a D-Bus session
# of its own, as run_atspi_test.sh does, and with a home, XDG folders and settings of its own,
# so that neither the user's settings nor the user's reader take part, and in English, the
# language of the words it expects.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
for tool in dbus-run-session xdotool Xvfb speech-dispatcher /usr/bin/orca; do
  command -v "$tool" >/dev/null || { echo "run_orca_test: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
unset DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SPEECHD_ADDRESS LANGUAGE
work=$(mktemp -d -t quorvel-orca.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/config" "$work/data" "$work/cache" "$work/state" "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/runtime
# GSettings in memory (no dconf service to start, nothing written), GIO without gvfs.
export GSETTINGS_BACKEND=memory GIO_USE_VFS=local LC_ALL=C.UTF-8
# The clients import their helpers from here: no byte code is left beside them.
export PYTHONDONTWRITEBYTECODE=1
source "$here/../../../scripts/lib/common.sh"
start_private_xvfb 190
if [ -n "${QUORVEL_LSAN_SUPPRESSIONS:-}" ]; then
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$QUORVEL_LSAN_SUPPRESSIONS"
fi
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/tsan.supp"
dbus-run-session -- /usr/bin/python3 "$here/orca_client.py" "$program" "$work"
