# Sourced by the scripts that need a display.
#
#   start_private_xvfb N   when no display is set, starts a private Xvfb on the first free
#                          display from :N on, exports DISPLAY and stops the server when the
#                          script exits, after whatever EXIT trap the script had set
#
# Returns only once a server answers on DISPLAY (the one given, or the new one); otherwise says
# why and returns 1.
start_private_xvfb() {
  local first=$1 n display="" log
  if [ -n "${DISPLAY:-}" ]; then
    xdpyinfo >/dev/null 2>&1 && return 0
    echo "xvfb: no X server answers on DISPLAY=$DISPLAY" >&2
    return 1
  fi
  log=$(mktemp)
  # A display may be taken between the test and the start (another script, another user):
  # then the server exits at once and the next display is tried. The display is ours only when
  # its lock names our server: a server that answers may be the other script's, which took the
  # display first while ours was still on its way out, and goes when that script ends.
  for n in $(seq "$first" $(( first + 50 ))); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # A server started under another root (a chroot, a container) that shares this network
    # namespace leaves no file here but answers on its abstract socket, which clients try
    # first: on its display the tests would meet each other's windows.
    DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$log" 2>&1 &
    xvfb_pid=$!
    local _ owner
    for _ in $(seq 100); do
      if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        owner=$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null || true)
        if [ "$owner" = "$xvfb_pid" ]; then display=":$n"; fi
        break
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$display" ] && break
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  done
  if [ -z "$display" ]; then
    echo "xvfb: no Xvfb answered on a display from :$first to :$(( first + 50 )); its last words:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  # The script's own EXIT trap still runs, after the server is stopped.
  local previous=""
  if [ -n "$(trap -p EXIT)" ]; then
    eval "set -- $(trap -p EXIT)"
    previous=$3
  fi
  trap "kill $xvfb_pid 2>/dev/null || true${previous:+; $previous}" EXIT
  export DISPLAY=$display
}
