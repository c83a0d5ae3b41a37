#!/usr/bin/env bash
# Takes the README's pictures of the window: docs/screenshot.png from the Linux build
# (build/app/quorvel) and docs/screenshot-windows.png from the Windows build under Wine
# (build-windows/bin/quorvel.exe), each on a private Xvfb of its own. Needs both builds,
# ImageMagick's import and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/xvfb.sh

# shoot OUTPUT COMMAND...: starts the program, waits for its window to map and settle, and
# writes a picture of that window alone.
shoot() {
  local out=$1 id="" _
  shift
  "$@" &
  local pid=$!
  for _ in $(seq 200); do
    id=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null | head -n 1) && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "screenshots: no window from $*" >&2; kill "$pid"; return 1; }
  sleep 2  # drawn in full
  import -window "$id" "$out"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "screenshots: $out ($(identify -format '%wx%h' "$out"))"
}

(
  start_private_xvfb 120
  cd "$(mktemp -d)"
  shoot "$root/docs/screenshot.png" "$root/build/app/quorvel"
)
(
  export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix} WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
  unset DISPLAY
  trap 'wineserver -k 2>/dev/null || true' EXIT  # before the display's own, which keeps it
  start_private_xvfb 120
  cd "$(mktemp -d)"
  shoot "$root/docs/screenshot-windows.png" /usr/lib/wine/wine64 "$root/build-windows/bin/quorvel.exe"
)
