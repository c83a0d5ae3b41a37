#!/usr/bin/env bash
# The longer reliability runs: the kill harness, the races, the fuzz targets and the power cuts,
# each with a count. The defaults are small, so that the test command can run this in a few
# minutes; pass larger counts for a long run, for example
#   scripts/run-reliability.sh --kills 200 --race-rounds 200 --fuzz-runs 10000000 --fuzz-workers 3
#
#   --kills N          SIGKILLs of organize and rename runs at random moments (default 20), and
#                      as many of renames on an NTFS volume through ntfs-3g
#   --race-rounds N    rounds of each race scenario (default 20)
#   --fuzz-seconds S   time for each fuzz target (default 20); ignored with --fuzz-runs
#   --fuzz-runs N      executions of each fuzz target, summed over its workers
#   --fuzz-workers W   processes per fuzz target, all started at once (default 1)
#   --build DIR        g++ build to use or make for the kill harness and races (default build-rel)
#   --fuzz-build DIR   clang build for the fuzz targets (default build-fuzz)
#   --no-fuzz          skip the fuzz targets
#   --fuzz-only        run the fuzz targets alone
#   --race-folders N   folders raced on at once in each round (default 3)
#   --power-cuts N     power cuts of ext4 loop images of each kind (at chosen steps, at random
#                      moments, right after the report) for each way and log layout (default 50)
# Needs root for the tmpfs mounts of the kill harness and races and for the loop devices of the
# power cuts; they skip without it. The power cuts come last, after the fuzz targets.
# Stops at the first step that fails; its last line then names that step.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=20 rounds=20 race_folders=3 power_cuts=50
fuzz_seconds=20 fuzz_runs="" workers=1 fuzz=1 harness=1
build=build-rel fuzz_build=build-fuzz
while [ $# -gt 0 ]; do
  case $1 in
    --kills) kills=$2; shift 2 ;;
    --race-rounds) rounds=$2; shift 2 ;;
    --race-folders) race_folders=$2; shift 2 ;;
    --power-cuts) power_cuts=$2; shift 2 ;;
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    --fuzz-runs) fuzz_runs=$2; shift 2 ;;
    --fuzz-workers) workers=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --fuzz-build) fuzz_build=$2; shift 2 ;;
    --no-fuzz) fuzz=0; shift ;;
    --fuzz-only) harness=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)

# Runs one step; a step that fails ends the script, naming the step.
step() {
  local name=$1; shift
  if ! "$@"; then
    echo "run-reliability: FAILED at step: $name" >&2
    exit 1
  fi
}

if [ "$harness" = 1 ]; then
  echo "== kill harness and races ($build)"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    step "configure $build" cmake -S . -B "$build" -G Ninja -DQUORVEL_WERROR=ON \
      -DQUORVEL_BUILD_APP=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
  fi
  step "build the reliability tests" cmake --build "$build" -j "$jobs" --target reliability_tests
  tests="$build/tests/reliability/reliability_tests"
  step "kill harness, $kills kills" env QUORVEL_KILLS="$kills" \
    "$tests" --gtest_filter='KillHarness.*'
  # Renames on a volume that renames by hard link; QUORVEL_LINK_VOLUME=sshfs for sshfs.
  step "kill harness, $kills kills of renames on NTFS through ntfs-3g" env QUORVEL_KILLS="$kills" \
    "$tests" --gtest_filter='LinkVolumeKillHarness.*'
  step "races, $rounds rounds on $race_folders folders at once" env QUORVEL_RACE_ROUNDS="$rounds" \
    QUORVEL_RACE_FOLDERS="$race_folders" "$tests" --gtest_filter='Races.*'
fi

if [ "$fuzz" = 1 ]; then
  echo "== fuzz targets ($fuzz_build)"
  step "configure $fuzz_build" env CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja \
    -DQUORVEL_FUZZ=ON -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_APP=OFF -DQUORVEL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  step "build the fuzz targets" cmake --build "$fuzz_build" -j "$jobs" --target quorvel_fuzzers
  targets=$(find "$fuzz_build/tests/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' \
    -printf '%f\n' | sort)
  out="$fuzz_build/fuzz-out"
  rm -rf "$out"
  mkdir -p "$out"
  pids=()
  for t in $targets; do
    mkdir -p "$fuzz_build/corpus/$t"
    for w in $(seq "$workers"); do
      if [ -n "$fuzz_runs" ]; then
        limit="-runs=$(( (fuzz_runs + workers - 1) / workers ))"
      else
        limit="-max_total_time=$fuzz_seconds"
      fi
      ( cd "$out" && exec "../tests/fuzz/$t" "$limit" -max_len=512 -seed="$w" \
          -artifact_prefix="$t-" -print_final_stats=1 "../corpus/$t" ) >"$out/$t.$w.log" 2>&1 &
      pids+=($!)
    done
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  status=0
  for t in $targets; do
    runs=0 crashes=0
    for w in $(seq "$workers"); do
      log="$out/$t.$w.log"
      n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
      runs=$(( runs + ${n:-0} ))
      grep -q 'ERROR: libFuzzer\|property broken\|SUMMARY: ' "$log" && crashes=$(( crashes + 1 ))
    done
    echo "$t: $runs executions, $crashes crashes"
    [ "$crashes" = 0 ] || { status=1; grep -h -A5 'property broken\|ERROR:' "$out/$t".*.log | head -20; }
  done
  [ "$failed" = 0 ] || status=1
  step "fuzz targets" test "$status" = 0
fi

if [ "$harness" = 1 ]; then
  echo "== power cuts ($build)"
  step "power cuts, $power_cuts of each kind per way and log layout" \
    env QUORVEL_POWER_CUTS="$power_cuts" "$build/tests/reliability/reliability_tests" \
    --gtest_filter='PowerCut.*:PowerCuts/*'
fi
echo "run-reliability: every step passed"
