# Toolchain for building Quorvel for 64-bit ARM Linux (Debian's arm64) on an amd64 Debian 12,
# with Debian's own cross compiler and the arm64 libraries installed beside the amd64 ones
# through multiarch; the programs run under qemu's user-mode emulator.
#
#   scripts/arm64/build.sh                 # installs what is missing, configures and builds
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# What it needs (scripts/arm64/build.sh installs it): crossbuild-essential-arm64 and
# qemu-user-static, and, after `dpkg --add-architecture arm64`, the arm64 forms of the
# libraries: libc6:arm64 libstdc++6:arm64 libssl-dev:arm64 tcl8.6-dev:arm64 tk8.6-dev:arm64
# tcl-dev:arm64 tk-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64. Those are Multi-Arch:
# same, so their headers are shared with the amd64 ones and their libraries live in
# /usr/lib/aarch64-linux-gnu. On an arm64 machine none of this is needed: build there with the
# ordinary commands and no toolchain file.
#
# CMAKE_CROSSCOMPILING_EMULATOR is qemu-aarch64 with the multiarch root "/" as its library
# root, so that ctest and gtest_discover_tests run the arm64 programs at build time: the arm64
# loader (/lib/ld-linux-aarch64.so.1) and C library are those of libc6:arm64. Not the cross
# compiler's own tree, /usr/aarch64-linux-gnu: its loader paired with the multiarch libraries
# hangs the first thread a program starts.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_quorvel_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_quorvel_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_quorvel_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_quorvel_triplet})

# Libraries and packages from the arm64 tree alone: the amd64 libraries are on the same disk,
# one folder over, and must never be linked. Programs (pkg-config, qemu) come from the host.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config sees the arm64 .pc files (and the architecture-free ones) and none of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_quorvel_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The Debian architecture of the packages CPack makes (quorvel_..._arm64.deb).
set(QUORVEL_DEBIAN_ARCHITECTURE arm64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_DEBIAN_ARCHITECTURE)

find_program(QUORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QUORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU_AARCH64} -L /)
endif()
