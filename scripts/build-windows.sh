#!/usr/bin/env bash
# Cross-builds the Windows form of Quorvel into build-windows/ with cmake/mingw-w64.cmake: the
# engine, the window (bin/quorvel.exe, with Tcl's and Tk's script libraries in lib/) and the
# test programs, warnings as errors. Makes the dependencies first (scripts/build-windows-deps.sh; seconds
# once they exist). Test discovery runs the test programs under Wine at build time, in
# WINEPREFIX (default: build-windows/wineprefix, never the home folder's). Extra arguments go to
# cmake's configure step, e.g. -DCMAKE_BUILD_TYPE=Debug or -DQUORVEL_WERROR=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}

JOBS=$jobs bash scripts/build-windows-deps.sh

export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
# One wineserver for the whole build, so that each test program starts in a fraction of a
# second; stopped when the build ends. (It answers 2 when one runs for this prefix already.)
wineserver -p || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first program of a session starts Wine's own background processes (services.exe and the
# rest), which keep whatever output it has open until the session ends: a test program that
# started them would hold CTest's pipe. wineboot starts them here, with no output to hold.
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF "$@"
cmake --build build-windows -j "$jobs"
