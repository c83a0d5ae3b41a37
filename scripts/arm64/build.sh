#!/usr/bin/env bash
# Cross-builds the arm64 form of Quorvel on an amd64 Debian 12, as root, with Debian's own cross
# compiler and the arm64 libraries installed beside the amd64 ones through multiarch
# (cmake/aarch64-linux-gnu.cmake tells what it needs; this script installs what is missing):
#
#   build-arm64/       the engine, the window and the test programs, warnings as errors; test
#                      discovery runs the test programs under qemu-aarch64 at build time
#   build-arm64-pkg/   with --package: the Release build of the Debian packages, as the
#                      "package" preset makes them, and packages/quorvel_VERSION_arm64.deb
#                      and quorvel-dev_VERSION_arm64.deb
#
# On an arm64 machine none of this is needed: the ordinary commands of the README build there.
# Extra arguments go to cmake's configure step of build-arm64/. JOBS=N sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
jobs=${JOBS:-$(nproc)}
toolchain=cmake/aarch64-linux-gnu.cmake

package=0
if [ "${1:-}" = --package ]; then
  package=1
  shift
fi

# --- Debian packages ---------------------------------------------------------------------------
# The emulator, the namespace's user maps (uidmap), and what the package's test uses: lintian,
# a root made by debootstrap, a private X server and the tools that find its window; and the
# accessibility tests' clients (python3-pyatspi, Orca with speech-dispatcher), which run on the
# host.
packages=(
  crossbuild-essential-arm64 qemu-user-static uidmap cmake ninja-build pkg-config dpkg-dev file
  debootstrap xvfb xauth x11-utils xdotool lintian
  libc6:arm64 libstdc++6:arm64 libssl-dev:arm64 tcl8.6-dev:arm64 tk8.6-dev:arm64 tcl-dev:arm64
  tk-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libatk1.0-dev:arm64 libatk-bridge2.0-dev:arm64
  at-spi2-core python3-pyatspi dbus-daemon orca speech-dispatcher
)
add_architecture arm64/build arm64

# matching_kernel_headers: what to install for the arm64 kernel headers (linux-libc-dev:arm64,
# which the arm64 C library's headers need), read from the archive's lists. They must be the
# very version of the amd64 ones: they share /usr/include. When the archive no longer has the
# version installed here, both move to its newest.
matching_kernel_headers() {
  local host_headers
  host_headers=$(dpkg-query -W -f='${Version}' linux-libc-dev 2>/dev/null || true)
  if [ -n "$host_headers" ] &&
    apt-cache madison linux-libc-dev:arm64 | awk '{print $3}' | grep -xF "$host_headers" >/dev/null; then
    echo "linux-libc-dev:arm64=$host_headers"
  else
    echo "arm64/build: the archive has no arm64 kernel headers $host_headers; both go to its newest" >&2
    echo linux-libc-dev linux-libc-dev:arm64
  fi
}

mapfile -t missing < <(missing_packages "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  apt_update arm64/build
  if [ -n "$(missing_packages linux-libc-dev:arm64)" ]; then
    read -ra headers <<<"$(matching_kernel_headers)"
    missing+=("${headers[@]}")
  fi
  apt_install arm64/build "${missing[@]}"
fi

# --- the builds ----------------------------------------------------------------------------------
# A build folder keeps its toolchain: it is named only when the folder is new.
toolchain_for() { [ -f "$1/CMakeCache.txt" ] || echo "-DCMAKE_TOOLCHAIN_FILE=$toolchain"; }
# shellcheck disable=SC2046
cmake -S . -B build-arm64 -G Ninja $(toolchain_for build-arm64) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build build-arm64 -j "$jobs"

if [ "$package" = 1 ]; then
  rm -rf build-arm64-pkg/packages
  # shellcheck disable=SC2046
  cmake --preset package -B build-arm64-pkg $(toolchain_for build-arm64-pkg) >/dev/null
  cmake --build build-arm64-pkg -j "$jobs"
  (cd build-arm64-pkg && cpack -G DEB >/dev/null)
  ls build-arm64-pkg/packages/*.deb
fi
