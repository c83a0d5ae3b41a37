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
harness_volume=""
harness_link=$WINEPREFIX/dosdevices/r:
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$volume" ]; then
    rm -f "$drive_link"
    umount "$volume" 2>/dev/null || true
    rmdir "$volume" 2>/dev/null || true
  fi
  if [ -n "$harness_volume" ]; then
    rm -f "$harness_link"
    umount "$harness_volume" 2>/dev/null || true
    rmdir "$harness_volume" 2>/dev/null || true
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

# --- kills and runs at once, under Wine --------------------------------------------------------
# The kill and race harness (tests/wine/wine_harness_test.cpp) is a Linux program: it starts the
# driver .exe under Wine, sends SIGKILL to the process that runs it at random moments, or starts
# two and three at once over one folder, and looks at the folders from Linux. Its category
# folders lead to a tmpfs of its own, drive R: of the prefix. QUORVEL_WINE_KILLS and
# QUORVEL_WINE_RACE_ROUNDS set its counts (here 20 kills and 5 rounds of each of its four race
# scenarios: about half a minute, on two cores as on fifteen, since the runs take turns).
driver=build-windows/bin/quorvel_windows_driver.exe
if [ -f "$driver" ]; then
  echo "== kill and race harness under Wine"
  mkdir -p build-windows/host
  if ! g++ -std=c++20 -O2 -Wall -Wextra -Werror -I. tests/wine/wine_harness_test.cpp \
      tests/support/child_process.cpp tests/support/census.cpp \
      -o build-windows/host/wine_harness_test -lgtest -lgtest_main -pthread; then
    echo "run-windows-tests: the kill and race harness does not build" >&2
    status=1
  else
    if [ "$(id -u)" -eq 0 ]; then
      harness_volume=$(mktemp -d /tmp/quorvel-wine-harness-volume.XXXXXX)
      if mount -t tmpfs -o size=256m quorvel-wine-harness "$harness_volume"; then
        ln -sfn "$harness_volume" "$harness_link"
      else
        rmdir "$harness_volume"
        harness_volume=""
      fi
    fi
    [ -n "$harness_volume" ] ||
      echo "run-windows-tests: no tmpfs for the harness (needs root); its tests skip" >&2
    QUORVEL_WINE_DRIVER=$root/$driver QUORVEL_WINE_OTHER_DIR=$harness_volume \
      QUORVEL_WINE_KILLS=${QUORVEL_WINE_KILLS:-20} \
      QUORVEL_WINE_RACE_ROUNDS=${QUORVEL_WINE_RACE_ROUNDS:-5} \
      build-windows/host/wine_harness_test || status=1
  fi
fi

# --- the program as a user starts it ----------------------------------------------------------
# quorvel.exe started the three ways a user meets: from a folder of its own, and, with its
# libraries missing, from a console and from the desktop. Each check prints one line; a failed
# one fails the run.
if [ -x build-windows/bin/quorvel.exe ] && [ -n "${DISPLAY:-}" ]; then
  echo "== quorvel.exe under Wine"
  wine=/usr/lib/wine/wine64
  places=$(mktemp -d /tmp/quorvel-program.XXXXXX)
  check() {  # check DESCRIPTION STATUS
    if [ "$2" -eq 0 ]; then echo "  ok: $1"; else echo "  FAILED: $1" >&2; status=1; fi
  }
  # The X window of a top-level window called Quorvel once it is mapped, within 20 s.
  mapped_window() {
    local id _
    for _ in $(seq 200); do
      id=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null | head -n 1)
      if [ -n "$id" ]; then echo "$id"; return 0; fi
      sleep 0.1
    done
    return 1
  }
  # The exit status of process $1 once it ends, within 20 s; 124 if it does not.
  status_of() {
    local _
    for _ in $(seq 200); do
      if ! kill -0 "$1" 2>/dev/null; then wait "$1"; return; fi
      sleep 0.1
    done
    kill "$1" 2>/dev/null || true
    return 124
  }

  subsystem=$(x86_64-w64-mingw32-objdump -p build-windows/bin/quorvel.exe | awk '/^Subsystem/ {print $3, $4}')
  check "quorvel.exe is a windowed program, which opens no console: $subsystem" \
    "$([ "$subsystem" = "(Windows GUI)" ]; echo $?)"

  # Installed in a folder whose path has blanks and letters beyond ASCII and the code page,
  # started from another such folder: the window maps at its width, and closing it ends the
  # program with success.
  home="$places/Quorvel Ñandú 照片"
  mkdir -p "$home/bin" "$places/elsewhere é"
  cp build-windows/bin/quorvel.exe "$home/bin/"
  cp -r build-windows/lib "$home/"
  (cd "$places/elsewhere é" && exec $wine "$home/bin/quorvel.exe") &
  pid=$!
  if id=$(mapped_window); then
    width=$(xwininfo -id "$id" | awk '/Width:/ {print $2}')
    check "from a folder of its own, its window maps, $width pixels wide" "$([ "$width" = 900 ]; echo $?)"
    xdotool windowfocus "$id" >/dev/null 2>&1 || true
    xdotool key alt+F4 2>/dev/null
    code=0; status_of "$pid" || code=$?
    check "closing the window ends the program with status 0 (it gave $code)" "$code"
  else
    check "from a folder of its own, its window maps" 1
    kill "$pid" 2>/dev/null || true
  fi

  # Without its libraries, from a console: the reason on the standard error stream, status 1.
  mkdir -p "$places/alone/bin"
  cp build-windows/bin/quorvel.exe "$places/alone/bin/"
  code=0; $wine "$places/alone/bin/quorvel.exe" 2>"$places/said" >/dev/null </dev/null || code=$?
  check "without its libraries it says why on standard error and ends with status 1" \
    "$([ "$code" -eq 1 ] && grep -q "^quorvel: Can't find a usable init.tcl" "$places/said"; echo $?)"

  # As the desktop starts it, with no standard streams: the reason in a message box titled
  # Quorvel; closing the box ends the program with status 1.
  $wine start /wait /unix "$places/alone/bin/quorvel.exe" >/dev/null 2>&1 </dev/null &
  pid=$!
  if id=$(mapped_window); then
    xdotool key --window "$id" Return 2>/dev/null
    code=0; status_of "$pid" || code=$?
    check "from the desktop without its libraries it says why in a box; closing it ends with status 1 (it gave $code)" \
      "$([ "$code" -eq 1 ]; echo $?)"
  else
    check "from the desktop without its libraries it says why in a box" 1
    kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$places"
fi
exit $status
