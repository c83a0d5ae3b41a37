#!/usr/bin/env bash
# Builds Quorvel three times and runs the whole test suite in each build: plain (warnings as
# errors), under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Starts a private Xvfb for the window tests when no display is set.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

source scripts/xvfb.sh
start_private_xvfb 90

build_and_test() {  # dir, then cmake options
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ctest in $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

build_and_test build
# The kill harness, longer races and a short run of every fuzz target.
bash scripts/run-reliability.sh --build build --fuzz-seconds 10
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DQUORVEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVEL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DQUORVEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_BENCH=OFF
