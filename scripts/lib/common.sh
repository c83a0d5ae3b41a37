# shellcheck shell=bash
# The shell functions that the scripts share. Sourced, never run:
#
#   source scripts/lib/common.sh     (from the checkout's root, where every script starts)
#
#   at_exit COMMAND                      run COMMAND when the script exits
#   install_missing WHO PACKAGE...       install the Debian packages that are missing
#     missing_packages, add_architecture, apt_update, apt_install: its parts
#   start_private_xvfb N                 a private X display, when none is set
#   window_id TITLE                      the mapped window of that title, now
#   wait_for_window TITLE SECONDS [PID]  the same, waited for
#   wait_for_exit PID SECONDS            the exit status of a child, waited for
#   note_skips RUN LOG                   the tests that skipped themselves in a run
#   list_skips_at_exit [WHERE]           all of them again at the end
#   use_wine, start_wine_session         the environment and the session of Wine
#
# WHO, where a function takes it, is the script's name, which begins the lines it prints.

# The scripts folder, and the checkout it belongs to.
scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checkout_dir=$(dirname "$scripts_dir")

# --- exit traps ------------------------------------------------------------------------------
# at_exit COMMAND: runs COMMAND when the script (or the subshell that calls this) exits, before
# the commands given to it earlier: what was set up last is undone first. An EXIT trap that
# the script set itself before still runs, last; a later plain trap would replace them all.
at_exit() {
  local command=$1
  if [ "${at_exit_shell:-}" != "$BASHPID" ]; then
    at_exit_shell=$BASHPID
    at_exit_commands=""
    # In a subshell, trap -p shows its parent's trap, which stays the parent's to run.
    if [ "$BASHPID" = "$$" ] && [ -n "$(trap -p EXIT)" ]; then
      eval "set -- $(trap -p EXIT)"
      at_exit_commands=$3
    fi
  fi
  at_exit_commands="$command${at_exit_commands:+; $at_exit_commands}"
  # shellcheck disable=SC2064  # the commands are fixed now, on purpose
  trap "$at_exit_commands" EXIT
}

# --- Debian packages -------------------------------------------------------------------------
# (grep reads to the end here, with no -q: under pipefail, a grep that stops at its first match
# can fail the command that still writes to it.)
# missing_packages PACKAGE...: those of the packages (NAME or NAME:ARCH) that are not installed,
# one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -x installed >/dev/null || echo "$p"
  done
}

# add_architecture WHO ARCH: adds ARCH to dpkg's foreign architectures, for packages NAME:ARCH,
# unless it is there already.
add_architecture() {
  dpkg --print-foreign-architectures | grep -x "$2" >/dev/null && return 0
  echo "$1: adding the $2 architecture"
  "$scripts_dir/as-root.sh" dpkg --add-architecture "$2"
}

# apt_get WHO ARGUMENT...: apt-get as root (scripts/as-root.sh), asking nothing and waiting for
# a dpkg lock that another holds. Quiet: its output, kept in $apt_log until the next call,
# shows only when it fails, then in full, and the script stops.
apt_log=""
apt_get() {
  local who=$1
  shift
  if [ -z "$apt_log" ]; then
    apt_log=$(mktemp)
    at_exit "rm -f '$apt_log'"
  fi
  if ! "$scripts_dir/as-root.sh" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 "$@" </dev/null >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    echo "$who: apt-get $1 failed (its output is above)" >&2
    exit 1
  fi
}

# apt_update WHO: apt-get update, once in a run of the script.
apt_updated=0
apt_update() {
  [ "$apt_updated" = 1 ] && return 0
  apt_get "$1" update -q
  apt_updated=1
}

# apt_install WHO PACKAGE...: installs the packages, after apt_update, and says which, then how
# many packages were set up, their dependencies included.
apt_install() {
  local who=$1
  shift
  echo "$who: installing $*"
  apt_update "$who"
  apt_get "$who" install -y -q --no-install-recommends "$@"
  echo "$who: done; packages set up, dependencies included: $(grep -c '^Setting up ' "$apt_log" || true)"
}

# install_missing WHO PACKAGE...: apt_install of the packages that are not installed yet; when
# none is missing, says so and asks nothing of apt (nor of sudo).
install_missing() {
  local who=$1 missing
  shift
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "$who: the $# packages are installed already"
    return 0
  fi
  apt_install "$who" "${missing[@]}"
}

# --- a private display -----------------------------------------------------------------------
# start_private_xvfb N: when no display is set, starts a private Xvfb on the first free display
# from :N on, exports DISPLAY and stops the server when the script exits (at_exit). Returns only
# once a server answers on DISPLAY (the one given, or the new one); otherwise says why and
# returns 1.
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
  for n in $(seq "$first" $((first + 50))); do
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
    echo "xvfb: no Xvfb answered on a display from :$first to :$((first + 50)); its last words:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  at_exit "kill $xvfb_pid 2>/dev/null || true"
  export DISPLAY=$display
}

# --- windows on the display, and processes -----------------------------------------------------
# window_id TITLE: the X id of a mapped (viewable) top-level window on DISPLAY whose title is
# TITLE exactly; fails when there is none.
window_id() {
  local id
  id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
  [ -n "$id" ] && echo "$id"
}

# wait_for_window TITLE SECONDS [PID]: waits for window_id TITLE and prints the window's id.
# Fails, saying why, when SECONDS pass first or, given PID, that process ends first.
wait_for_window() {
  local title=$1 seconds=$2 pid=${3:-} deadline=$((SECONDS + $2))
  until window_id "$title"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "the program ended with no window titled $title" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "no window titled $title mapped within $seconds s" >&2
      return 1
    fi
    sleep 0.02
  done
}

# wait_for_exit PID SECONDS: waits for PID, a child of this shell, to end, and returns its exit
# status; when it still runs after SECONDS, ends it (SIGTERM) and returns 124, as timeout does.
wait_for_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill "$1" 2>/dev/null || true
      return 124
    fi
    sleep 0.1
  done
  wait "$1"
}

# --- tests that skipped themselves -----------------------------------------------------------
# note_skips RUN LOG: lists the tests that skipped themselves in LOG (a CTest log, or a
# GoogleTest program's own output), with their reasons, under the name of the run; kept for
# list_skips_at_exit.
skips_file=""
note_skips() {
  local found
  found=$(awk -f "$scripts_dir/lib/skipped-tests.awk" "$2" | sed "s|^|  $1: |")
  [ -n "$found" ] || return 0
  echo "skipped in $1:"
  echo "$found"
  if [ -n "$skips_file" ]; then echo "$found" >>"$skips_file"; fi
}

# list_skips_at_exit [WHERE]: when the script exits, every test that note_skips listed, once
# more, or a line saying that none skipped itself (WHERE, such as "under Wine", is said with it).
list_skips_at_exit() {
  skips_file=$(mktemp)
  skips_where=${1:+ $1}
  at_exit list_skips
}
list_skips() {
  if [ -s "$skips_file" ]; then
    echo "== skipped tests$skips_where, with their reasons"
    cat "$skips_file"
  else
    echo "== no test skipped itself$skips_where"
  fi
  rm -f "$skips_file"
}

# --- Wine --------------------------------------------------------------------------------------
# use_wine: the environment of every Wine run here. WINEPREFIX, unless it is set:
# build-windows/wineprefix of this checkout, never the home folder's. No debug output; no Mono
# or Gecko installers, nor winemenubuilder, which would copy the programs into the home
# folder's desktop menus (WINEDEBUG and WINEDLLOVERRIDES, when set, stay). LANG=C.UTF-8: code
# page 1252, file names read as UTF-8. $wine64 runs a 64-bit program.
use_wine() {
  export WINEPREFIX=${WINEPREFIX:-$checkout_dir/build-windows/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-"mscoree,mshtml=;winemenubuilder.exe=d"}
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  wine64=/usr/lib/wine/wine64
}

# start_wine_session: one wineserver for WINEPREFIX while the script runs, so that each program
# starts in a fraction of a second (stopped at the exit when this script started it), and
# Wine's own background processes (services.exe and the rest). The first program of a session
# starts those otherwise, and they keep whatever output it has open until the session ends: a
# test program that started them would hold CTest's pipe. Here they start with no output to
# hold. Start the display first: the session draws on the display it started with.
start_wine_session() {
  mkdir -p "$WINEPREFIX"
  # wineserver -p answers non-zero when the prefix has a server already, which then stays.
  if wineserver -p 2>/dev/null; then at_exit 'wineserver -k 2>/dev/null || true'; fi
  "$wine64" wineboot -i </dev/null >/dev/null 2>&1
}
