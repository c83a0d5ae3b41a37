#!/usr/bin/env bash
# Builds the arm64 form of Quorvel on an amd64 Debian 12 (scripts/arm64/build.sh: the suites and
# the Debian packages) and runs its suites as arm64 programs under qemu-aarch64, as root:
#
#   - the file-system matrix (VolumeTest), where the kernel's loop devices and mounts serve;
#   - every other suite (engine, app, window on a private Xvfb, reliability, package) in a
#     namespace of its own in which arm64 programs may start arm64 programs
#     (scripts/arm64/namespace.sh): the reliability tests start their driver, the program
#     tests the window;
#   - the kill harness and the races at the counts of the test command (--kills 20,
#     --race-rounds 20 on 3 folders), in the same namespace; no fuzz targets, whose code is
#     pure text handling that the amd64 run fuzzes already;
#   - the packages, installed in an arm64 Debian 12 root (scripts/arm64/test-package.sh).
#
# What user-mode emulation cannot do skips and says why (seccomp: the refusal and swap gates).
# Emulation on amd64 keeps amd64's memory ordering: a clean run shows nothing about ordering
# races that arm64's weaker model could let through. Exits non-zero when a step fails. Extra
# arguments go to cmake's configure step of build-arm64/. JOBS=N sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
jobs=${JOBS:-$(nproc)}
namespace=scripts/arm64/namespace.sh

[ "$(id -u)" -eq 0 ] || { echo "arm64/run-tests: needs root" >&2; exit 1; }
start=$SECONDS
JOBS=$jobs bash scripts/arm64/build.sh --package "$@"
echo "arm64/run-tests: built in $((SECONDS - start)) s"

list_skips_at_exit "under emulation"
start_private_xvfb 110

status=0
echo "== ctest in build-arm64 under qemu-aarch64: the file-system matrix"
ctest --test-dir build-arm64 -j "$jobs" --output-on-failure --timeout 600 -R 'VolumeTest' ||
  status=1
note_skips "build-arm64 (volumes)" build-arm64/Testing/Temporary/LastTest.log

echo "== ctest in build-arm64 under qemu-aarch64: every other suite, in the namespace"
# The kill harness and the races run next, at their larger counts, and not here too.
bash "$namespace" ctest --test-dir build-arm64 -j "$jobs" --output-on-failure --timeout 600 \
  -E 'VolumeTest|KillHarness|Races' || status=1
note_skips build-arm64 build-arm64/Testing/Temporary/LastTest.log

reliability_log=$(mktemp)
bash "$namespace" bash scripts/run-reliability.sh --build build-arm64 --no-fuzz \
  --kills 20 --race-rounds 20 --race-folders 3 | tee "$reliability_log" || status=1
note_skips reliability "$reliability_log"
rm -f "$reliability_log"

bash scripts/arm64/test-package.sh || status=1
echo "arm64/run-tests: $((SECONDS - start)) s in all"
exit $status
