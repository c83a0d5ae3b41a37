# Toolchain for building Quorvel for 64-bit Windows on Debian 12: mingw-w64 GCC with posix
# threads (std::thread, std::jthread), programs run through Wine.
#
#   scripts/windows/build-deps.sh          # once: compilers, Wine and the libraries below
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   (scripts/windows/build.sh does both steps and builds)
#
# The libraries are found with no further option. They live in the prefix
# QUORVEL_WINDOWS_DEPS_PREFIX, by default build-windows-deps/prefix in the source tree (the
# environment variable of the same name, read by this file and by the script, moves it):
#
#   include/openssl/, lib/libcrypto.a   OpenSSL libcrypto, static.
#       find_package(OpenSSL REQUIRED COMPONENTS Crypto) -> OpenSSL::Crypto; this file sets
#       OPENSSL_USE_STATIC_LIBS, so the target brings ws2_32 and crypt32 itself.
#   lib/cmake/GTest/, lib/libg{test,mock}*.a   GoogleTest and GoogleMock, static.
#       find_package(GTest REQUIRED) -> GTest::gtest, GTest::gmock, GTest::gtest_main.
#   lib/pkgconfig/tcl8.6.pc, tk8.6.pc   Tcl/Tk 8.6, static libraries (libtcl86.a, libtk86.a).
#       find_package(PkgConfig) + pkg_check_modules(X REQUIRED IMPORTED_TARGET tcl8.6 tk8.6)
#       -> PkgConfig::X, as on Linux: this file points pkg-config at lib/pkgconfig only. The
#       flags carry -DSTATIC_BUILD (without it tcl.h declares dllimport functions that a static
#       library does not have), Tcl's and Tk's system libraries, and lib/tk_base.res.o: Tk's
#       own resources (cursors, bitmaps, the "tk" icon, a dialog), which a static Tk loads from
#       the program's module. share/tk-rc/ holds tk_base.rc and its files, for a program that
#       compiles a resource script of its own that includes tk_base.rc instead (define
#       BASE_NO_TK_ICON there to give the "tk" icon yourself).
#   lib/tcl8.6/, lib/tcl8/, lib/tk8.6/  the script libraries, to ship beside the program in the
#       same relative layout (tcl8/ holds the modules Tk needs, msgcat among them). Variables
#       for the packaging step: QUORVEL_TCL_LIBRARY_DIR, QUORVEL_TCL_MODULE_DIR,
#       QUORVEL_TK_LIBRARY_DIR. A static Tcl looks for its library relative to the program;
#       set tcl_library before Tcl_Init to pin the place.
#
# Executables link with -static (libgcc, libstdc++ and winpthread included), so a program
# imports only the system's DLLs. CMAKE_CROSSCOMPILING_EMULATOR is 64-bit Wine: ctest and
# gtest_discover_tests run the tests through it at build time. Export WINEPREFIX (a prefix of
# your own, not the home folder's), WINEDEBUG=-all and WINEDLLOVERRIDES="mscoree,mshtml="
# before building; scripts/windows/build.sh does.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorvel_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorvel_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorvel_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_quorvel_host}-windres)

if(DEFINED ENV{QUORVEL_WINDOWS_DEPS_PREFIX} AND NOT "$ENV{QUORVEL_WINDOWS_DEPS_PREFIX}" STREQUAL "")
  set(_quorvel_deps_default "$ENV{QUORVEL_WINDOWS_DEPS_PREFIX}")
else()
  get_filename_component(_quorvel_deps_default
    "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix" ABSOLUTE)
endif()
set(QUORVEL_WINDOWS_DEPS_PREFIX "${_quorvel_deps_default}" CACHE PATH
    "Where scripts/windows/build-deps.sh installed the Windows libraries")
# try_compile projects read this file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WINDOWS_DEPS_PREFIX)

set(QUORVEL_TCL_LIBRARY_DIR "${QUORVEL_WINDOWS_DEPS_PREFIX}/lib/tcl8.6")
set(QUORVEL_TCL_MODULE_DIR "${QUORVEL_WINDOWS_DEPS_PREFIX}/lib/tcl8")
set(QUORVEL_TK_LIBRARY_DIR "${QUORVEL_WINDOWS_DEPS_PREFIX}/lib/tk8.6")

# Libraries, headers and packages come only from mingw's own tree and the prefix; programs
# (pkg-config, Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_quorvel_host} "${QUORVEL_WINDOWS_DEPS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${QUORVEL_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config sees the prefix's .pc files and none of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  find_program(_quorvel_wine64 NAMES wine64 wine)
  if(_quorvel_wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvel_wine64})
  endif()
endif()
