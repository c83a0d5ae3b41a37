#!/usr/bin/env bash
# Builds Quorvel in Release (build-bench/) and runs every benchmark: bulk rename, organize and
# the duplicate finder against plain loops of the same system calls, then the window under load
# (under a private Xvfb when no display is set). Prints one table per program. Fixtures go to a
# temporary folder under BENCH_DIR (default /tmp) and are removed afterwards; the largest,
# two copies of the duplicate finder's tree, takes about 3 GB while it runs.
#
#   scripts/run-bench.sh [quorvel_bench options: --rounds N, --only NAME, --quick]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
dir=${BENCH_DIR:-/tmp}

# A build folder keeps the generator it was made with; a new one gets Ninja when it is there.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvel_benchmarks

echo "== engine benchmarks (Quorvel against plain loops of the same system calls)"
"$build/bench/quorvel_bench" --dir "$dir" "$@"

if [ ! -x "$build/bench/quorvel_window_bench" ]; then
  echo "== window benchmark skipped: the window is not built"
  exit 0
fi
quick=0
for arg in "$@"; do [ "$arg" = --quick ] && quick=1; done
files=100000
[ "$quick" = 1 ] && files=10000

source scripts/xvfb.sh
start_private_xvfb 88
echo "== window benchmark (display $DISPLAY)"
"$build/bench/quorvel_window_bench" --app "$build/app/quorvel" --files "$files" --dir "$dir"
