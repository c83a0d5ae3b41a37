#!/usr/bin/env bash
# The whole test suite. Builds Quorvel three times and runs every test in each build: plain
# (warnings as errors), under AddressSanitizer + UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; after the plain build, the reliability runs (the kill harness, longer races
# and ten seconds of each fuzz target). Starts a private Xvfb for the window tests when no
# display is set. A test that skips itself is listed with its reason after the run that skipped
# it, and every skipped test once more at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

source scripts/lib/common.sh
list_skips_at_exit
start_private_xvfb 90

build_and_test() {  # dir, then cmake options
  local dir=$1 status=0
  shift
  cmake -S . -B "$dir" -G Ninja -DQUORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest in $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 || status=$?
  note_skips "$dir" "$dir/Testing/Temporary/LastTest.log"
  return $status
}

build_and_test build
# The kill harness, longer races and a short run of every fuzz target.
reliability_log=$(mktemp)
status=0
bash scripts/run-reliability.sh --build build --fuzz-seconds 10 | tee "$reliability_log" || status=$?
note_skips reliability "$reliability_log"
rm -f "$reliability_log"
[ "$status" -eq 0 ] || exit "$status"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DQUORVEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVEL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DQUORVEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_BENCH=OFF
