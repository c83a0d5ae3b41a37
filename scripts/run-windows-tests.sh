#!/usr/bin/env bash
# Builds the Windows form of Quorvel (scripts/build-windows.sh: the engine, the window and their
# tests) and runs its test suites under Wine, on Debian 12: the window's suite on a private
# Xvfb, on which Wine draws. Exits non-zero when a test fails. Lists every test that skipped
# itself, with its reason.
#
# Wine runs in a prefix of its own, build-windows/wineprefix (WINEPREFIX moves it; never the
# home folder's), with LANG=C.UTF-8: code page 1252, file names read as UTF-8. As root, a
# small tmpfs becomes drive Q: of that prefix and the tests find it through
# QUORVEL_TEST_OTHER_VOLUME (moves across volumes, a full disk); without root those tests skip,
# saying why. Xvfb is started only when the build has window tests (-DQUORVEL_BUILD_APP=OFF
# leaves them out). Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}

export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8 LC_ALL=C.UTF-8

JOBS=$jobs bash scripts/build-windows.sh "$@"

volume=""
drive_link=$WINEPREFIX/dosdevices/q:
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$volume" ]; then
    rm -f "$drive_link"
    umount "$volume" 2>/dev/null || true
    rmdir "$volume" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The display comes first: the Wine session draws on the display it started with, and without
# one no window ever maps.
if grep -q '^QUORVEL_BUILD_APP:BOOL=ON' build-windows/CMakeCache.txt; then
  source scripts/xvfb.sh
  start_private_xvfb 90
fi

# One wineserver for the whole run, so that each test program starts in a fraction of a second.
wineserver -p || true
# The first program of a session starts Wine's own background processes (services.exe and the
# rest), which keep the output it has open until the session ends: a test program that started
# them would hold CTest's pipe until its timeout. wineboot starts them here, with no output.
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1

# The other volume: 32 MB, small enough for the full-disk tests to fill.
if [ "$(id -u)" -eq 0 ]; then
  volume=$(mktemp -d /tmp/quorvel-wine-volume.XXXXXX)
  if mount -t tmpfs -o size=32m quorvel-wine-volume "$volume"; then
    ln -sfn "$volume" "$drive_link"
    export QUORVEL_TEST_OTHER_VOLUME='Q:\'
  else
    echo "run-windows-tests: no tmpfs could be mounted; the tests on another volume skip" >&2
    rmdir "$volume"
    volume=""
  fi
else
  echo "run-windows-tests: not root, so no second drive; the tests on another volume skip" >&2
fi

status=0
echo "== ctest in build-windows (under Wine)"
ctest --test-dir build-windows -j "$jobs" --output-on-failure --timeout 300 || status=$?
skips=$(awk -f scripts/skipped-tests.awk build-windows/Testing/Temporary/LastTest.log)
if [ -n "$skips" ]; then
  echo "== skipped under Wine, with their reasons"
  echo "$skips" | sed 's/^/  /'
fi
exit $status
