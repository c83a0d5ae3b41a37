#!/usr/bin/env bash
# Builds Quorvel in Release (build-bench/) and runs every benchmark: bulk rename, organize and
# the duplicate finder against plain loops of the same system calls, then the window under load
# (under a private Xvfb when no display is set). Prints one table per program. Fixtures go to a
# temporary folder under BENCH_DIR (default /tmp) and are removed afterwards; the largest,
# two copies of the duplicate finder's tree, takes about 3 GB while it runs.
#
#   scripts/run-bench.sh [--arm64] [quorvel_bench options: --rounds N, --only NAME, --quick]
#   scripts/run-bench.sh --network [--rounds N] [--files N] [--only VOLUME]
#
# --network runs, in place of the rest, the network benchmark: rename and organize of 1,000
# files of 1 KB on sshfs, NTFS through ntfs-3g (a loop image), smbnetfs and gvfs, each served
# and mounted here over loopback, against one plain rename(2) and one log line per file, and
# the calls per file that reach each volume (counted with strace). It needs root and takes
# about 5 minutes; it runs on two cores, BENCH_CPUS (default 0,1), servers and clients alike,
# and keeps the servers' files and the NTFS image in memory (/dev/shm, unless BENCH_DIR names
# another folder), so that what it times is the calls, not this machine's disk.
#
# --arm64 cross-builds the benchmarks for arm64 into build-bench-arm64/ (toolchain
# cmake/aarch64-linux-gnu.cmake; scripts/arm64/build.sh installs what it needs) and runs them
# under qemu-aarch64, in a namespace of their own (scripts/arm64/namespace.sh, as root).
# Emulated times are not an arm64 machine's; each ratio sets the emulated engine against its
# own emulated baseline of the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
build="build-bench"
dir=${BENCH_DIR:-/tmp}
cross=()
run=()
args=()
network=0
for arg in "$@"; do
  if [ "$arg" = --network ]; then
    network=1
  elif [ "$arg" = --arm64 ]; then
    build="build-bench-arm64"
    cross=(-DQUORVEL_BUILD_TESTS=OFF)
    run=(bash scripts/arm64/namespace.sh)
  else
    args+=("$arg")
  fi
done
set -- "${args[@]+"${args[@]}"}"

# A build folder keeps the generator and toolchain it was made with; a new one gets Ninja when
# it is there.
generator=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  command -v ninja >/dev/null && generator=(-G Ninja)
  [ "$build" = build-bench-arm64 ] &&
    generator+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
fi
cmake -S . -B "$build" "${generator[@]}" "${cross[@]+"${cross[@]}"}" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvel_benchmarks

if [ "$network" = 1 ]; then
  echo "== network volumes (Quorvel against one rename(2) and one log line per file)"
  [ -z "${BENCH_DIR:-}" ] && [ -d /dev/shm ] && dir=/dev/shm
  exec taskset -c "${BENCH_CPUS:-0,1}" "$build/bench/quorvel_bench" --network --dir "$dir" "$@"
fi

echo "== engine benchmarks (Quorvel against plain loops of the same system calls)"
"${run[@]+"${run[@]}"}" "$build/bench/quorvel_bench" --dir "$dir" "$@"

if [ ! -x "$build/bench/quorvel_window_bench" ]; then
  echo "== window benchmark skipped: the window is not built"
  exit 0
fi
quick=0
for arg in "$@"; do [ "$arg" = --quick ] && quick=1; done
files=100000
[ "$quick" = 1 ] && files=10000

start_private_xvfb 88
# In a D-Bus session of its own with a listening accessibility client, so that the window's
# accessibility runs as under a screen reader while the timer's lateness is measured, and the
# start is timed with and without the accessibility bus. COMPARE=PATH times another build of
# the program beside this one (both without a bus).
window_bench=("$build/bench/quorvel_window_bench" --app "$build/app/quorvel" --files "$files"
  --dir "$dir" ${COMPARE:+--compare "$COMPARE"})
if [ ${#run[@]} -eq 0 ] && command -v dbus-run-session >/dev/null &&
  /usr/bin/python3 -c "import pyatspi" 2>/dev/null; then
  echo "== window benchmark (display $DISPLAY, in a D-Bus session with an accessibility client)"
  # shellcheck disable=SC2016
  dbus-run-session -- bash -c '
    /usr/bin/python3 bench/atspi_listener.py & listener=$!
    status=0
    "$@" || status=$?
    kill -TERM "$listener"; wait "$listener" || true
    exit $status' bench "${window_bench[@]}" 2> >(grep -v "^dbus-daemon\|^SpiRegistry" >&2)
else
  echo "== window benchmark (display $DISPLAY)"
  "${run[@]+"${run[@]}"}" "${window_bench[@]}"
fi
