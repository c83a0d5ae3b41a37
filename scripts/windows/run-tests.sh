#!/usr/bin/env bash
# Builds the Windows form of Quorvel (scripts/windows/build.sh: the engine, the window and their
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
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
root=$PWD
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
use_wine

JOBS=$jobs bash scripts/windows/build.sh "$@"

# tmpfs_drive LETTER SIZE: a tmpfs of SIZE on a new folder, which becomes drive LETTER: of the
# prefix; both are undone when the script exits. Sets drive_folder to the folder, or to ""
# when no tmpfs can be mounted (it needs root).
tmpfs_drive() {
  local link=$WINEPREFIX/dosdevices/$1: folder
  drive_folder=""
  [ "$(id -u)" -eq 0 ] || return 0
  folder=$(mktemp -d "/tmp/quorvel-wine-drive-$1.XXXXXX")
  if ! mount -t tmpfs -o "size=$2" "quorvel-wine-$1" "$folder"; then
    rmdir "$folder"
    return 0
  fi
  ln -sfn "$folder" "$link"
  at_exit "rm -f '$link'; umount '$folder' 2>/dev/null || umount -l '$folder'; rmdir '$folder'"
  drive_folder=$folder
}

list_skips_at_exit "under Wine"
# The display comes first: the Wine session draws on the display it started with, and without
# one no window ever maps.
if grep -q '^QUORVEL_BUILD_APP:BOOL=ON' build-windows/CMakeCache.txt; then
  start_private_xvfb 90
fi
start_wine_session

# The other volume: 32 MB, small enough for the full-disk tests to fill.
tmpfs_drive q 32m
if [ -n "$drive_folder" ]; then
  export QUORVEL_TEST_OTHER_VOLUME='Q:\'
else
  echo "windows/run-tests: no tmpfs (it needs root), so no second drive; the tests on another" \
    "volume skip" >&2
fi

status=0
echo "== ctest in build-windows (under Wine)"
ctest --test-dir build-windows -j "$jobs" --output-on-failure --timeout 300 || status=$?
note_skips build-windows build-windows/Testing/Temporary/LastTest.log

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
    echo "windows/run-tests: the kill and race harness does not build" >&2
    status=1
  else
    tmpfs_drive r 256m
    [ -n "$drive_folder" ] ||
      echo "windows/run-tests: no tmpfs for the harness (it needs root); its tests skip" >&2
    QUORVEL_WINE_DRIVER=$root/$driver QUORVEL_WINE_OTHER_DIR=$drive_folder \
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
  places=$(mktemp -d /tmp/quorvel-program.XXXXXX)
  check() {  # check DESCRIPTION STATUS
    if [ "$2" -eq 0 ]; then echo "  ok: $1"; else echo "  FAILED: $1" >&2; status=1; fi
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
  (cd "$places/elsewhere é" && exec "$wine64" "$home/bin/quorvel.exe") &
  pid=$!
  if id=$(wait_for_window Quorvel 20 "$pid"); then
    width=$(xwininfo -id "$id" | awk '/Width:/ {print $2}')
    check "from a folder of its own, its window maps, $width pixels wide" "$([ "$width" = 900 ]; echo $?)"
    xdotool windowfocus "$id" >/dev/null 2>&1 || true
    xdotool key alt+F4 2>/dev/null
    code=0; wait_for_exit "$pid" 20 || code=$?
    check "closing the window ends the program with status 0 (it gave $code)" "$code"
  else
    check "from a folder of its own, its window maps" 1
    kill "$pid" 2>/dev/null || true
  fi

  # Without its libraries, from a console: the reason on the standard error stream, status 1.
  mkdir -p "$places/alone/bin"
  cp build-windows/bin/quorvel.exe "$places/alone/bin/"
  code=0; "$wine64" "$places/alone/bin/quorvel.exe" 2>"$places/said" >/dev/null </dev/null || code=$?
  check "without its libraries it says why on standard error and ends with status 1" \
    "$([ "$code" -eq 1 ] && grep -q "^quorvel: Can't find a usable init.tcl" "$places/said"; echo $?)"

  # As the desktop starts it, with no standard streams: the reason in a message box titled
  # Quorvel; closing the box ends the program with status 1.
  "$wine64" start /wait /unix "$places/alone/bin/quorvel.exe" >/dev/null 2>&1 </dev/null &
  pid=$!
  if id=$(wait_for_window Quorvel 20 "$pid"); then
    xdotool key --window "$id" Return 2>/dev/null
    code=0; wait_for_exit "$pid" 20 || code=$?
    check "from the desktop without its libraries it says why in a box; closing it ends with status 1 (it gave $code)" \
      "$([ "$code" -eq 1 ]; echo $?)"
  else
    check "from the desktop without its libraries it says why in a box" 1
    kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$places"
fi
exit $status
