#!/usr/bin/env bash
# Cross-builds the Windows form of Quorvel into build-windows/ with cmake/mingw-w64.cmake: the
# engine, the window (bin/quorvel.exe, with Tcl's and Tk's script libraries in lib/) and the
# test programs, warnings as errors. Makes the dependencies first (scripts/windows/build-deps.sh;
# seconds once they exist). Test discovery runs the test programs under Wine at build time, in
# WINEPREFIX (default: build-windows/wineprefix, never the home folder's). Extra arguments go to
# cmake's configure step, e.g. -DCMAKE_BUILD_TYPE=Debug or -DQUORVEL_WERROR=OFF.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}

JOBS=$jobs bash scripts/windows/build-deps.sh

use_wine
start_wine_session

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF "$@"
cmake --build build-windows -j "$jobs"
