# Sourced by the scripts that need a display: when none is set, starts a private Xvfb on the
# first free display from $1 on, exports DISPLAY, and stops it when the script exits.
start_private_xvfb() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n display=""
  for n in $(seq "$1" $(( $1 + 50 ))); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  [ -n "$display" ] || { echo "no free X display from :$1 on" >&2; return 1; }
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}
