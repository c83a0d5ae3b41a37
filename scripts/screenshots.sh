#!/usr/bin/env bash
# Takes the README's pictures of the window: docs/screenshot.png from the Linux build
# (build/app/quorvel) and docs/screenshot-windows.png from the Windows build under Wine
# (build-windows/bin/quorvel.exe), each on a private Xvfb of its own. Needs both builds,
# ImageMagick's import and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
root=$PWD

# shoot OUTPUT COMMAND...: starts the program, waits for its window to map and settle, and
# writes a picture of that window alone.
shoot() {
  local out=$1 id pid
  shift
  "$@" &
  pid=$!
  id=$(wait_for_window Quorvel 20 "$pid") ||
    { echo "screenshots: no window from $*" >&2; kill "$pid" 2>/dev/null || true; return 1; }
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
  unset DISPLAY
  start_private_xvfb 120
  use_wine
  start_wine_session
  cd "$(mktemp -d)"
  shoot "$root/docs/screenshot-windows.png" "$wine64" "$root/build-windows/bin/quorvel.exe"
)
