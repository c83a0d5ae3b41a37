#!/usr/bin/env bash
# Times the start of the Windows program under Wine: from starting quorvel.exe to its "Quorvel"
# window mapped on the X display, several times in a row (each start closed before the next), and
# prints each time and the median in milliseconds:
#
#   scripts/windows/measure-start.sh [EXE] [STARTS]
#       EXE     a Windows or Linux path of quorvel.exe (default build-windows/bin/quorvel.exe)
#       STARTS  how many starts (default 7)
#
# Runs in WINEPREFIX (default build-windows/wineprefix, which scripts/windows/build.sh makes) on
# DISPLAY (a private Xvfb when none is set). One wineserver stays up for all the starts, so the
# figure is the program's own start-up, not Wine's. The last line reads
#   start-to-window median: N ms (STARTS starts: T1 T2 ...)
# Each program is closed as Windows closes a window (WM_CLOSE, through taskkill without /f) and
# must end within 20 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
exe=${1:-build-windows/bin/quorvel.exe}
starts=${2:-7}
use_wine

fail() { echo "windows/measure-start: $*" >&2; exit 1; }
[ -d "$WINEPREFIX" ] || fail "no Wine prefix $WINEPREFIX"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_private_xvfb 170 || fail "no X display"
window_id Quorvel >/dev/null && fail "a window titled Quorvel is on $DISPLAY already"
# One server for every start, so that the figure is the program's own start-up, not Wine's.
start_wine_session

times=()
for i in $(seq "$starts"); do
  t0=$(now_ms)
  "$wine64" "$exe" </dev/null >/dev/null 2>&1 &
  pid=$!
  wait_for_window Quorvel 30 "$pid" >/dev/null ||
    { kill "$pid" 2>/dev/null || true; fail "start $i: no window (the reason is above)"; }
  times+=($(($(now_ms) - t0)))
  "$wine64" taskkill /im quorvel.exe </dev/null >/dev/null 2>&1 || true
  code=0
  wait_for_exit "$pid" 20 || code=$?
  [ "$code" -ne 124 ] || fail "start $i: the program did not end within 20 s of the close request"
  [ "$code" -eq 0 ] || fail "start $i: the program ended with status $code"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((starts + 1) / 2))p")
echo "start-to-window median: $median ms ($starts starts: ${times[*]})"
