#!/usr/bin/env bash
# Times the start of the Windows program under Wine: from starting quorvel.exe to its "Quorvel"
# window mapped on the X display, several times in a row (each start closed before the next), and
# prints each time and the median in milliseconds:
#
#   scripts/measure-windows-start.sh [EXE] [STARTS]
#       EXE     a Windows or Linux path of quorvel.exe (default build-windows/bin/quorvel.exe)
#       STARTS  how many starts (default 7)
#
# Runs in WINEPREFIX (default build-windows/wineprefix, which scripts/build-windows.sh makes) on
# DISPLAY (a private Xvfb when none is set). One wineserver stays up for all the starts, so the
# figure is the program's own start-up, not Wine's. The last line reads
#   start-to-window median: N ms (STARTS starts: T1 T2 ...)
# Each program is closed as Windows closes a window (WM_CLOSE, through taskkill without /f) and
# must end within 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build-windows/bin/quorvel.exe}
starts=${2:-7}
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES=${WINEDLLOVERRIDES-"mscoree,mshtml=;winemenubuilder.exe=d"}
wine64=/usr/lib/wine/wine64

fail() { echo "measure-windows-start: $*" >&2; exit 1; }
[ -d "$WINEPREFIX" ] || fail "no Wine prefix $WINEPREFIX"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
mapped() { xwininfo -name Quorvel 2>/dev/null | grep -q 'Map State: IsViewable'; }

# One server for every start; only this script's own is stopped at the end (wineserver -p
# answers non-zero when the prefix has a server already, which then stays as it is).
own_server=0
if wineserver -p 2>/dev/null; then own_server=1; fi
stop_server() { if [ $own_server -eq 1 ]; then wineserver -k 2>/dev/null || true; fi; }
trap stop_server EXIT

source scripts/xvfb.sh
start_private_xvfb 170 || fail "no X display"
mapped && fail "a window named Quorvel is on $DISPLAY already"
# Wine's own background processes start with the first program; wineboot starts them first.
"$wine64" wineboot -i </dev/null >/dev/null 2>&1

times=()
for i in $(seq "$starts"); do
  t0=$(now_ms)
  "$wine64" "$exe" </dev/null >/dev/null 2>&1 &
  pid=$!
  until mapped; do
    kill -0 "$pid" 2>/dev/null || fail "start $i: the program ended without a mapped window"
    [ $(($(now_ms) - t0)) -lt 30000 ] || { kill "$pid"; fail "start $i: no mapped window in 30 s"; }
    sleep 0.01
  done
  times+=($(($(now_ms) - t0)))
  "$wine64" taskkill /im quorvel.exe </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "start $i: the program did not end within 20 s of the close request"
  fi
  wait "$pid" || fail "start $i: the program ended with status $?"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((starts + 1) / 2))p")
echo "start-to-window median: $median ms ($starts starts: ${times[*]})"
