#!/usr/bin/env bash
# Makes what the Windows form of Quorvel builds with, on Debian 12, as root: installs the
# mingw-w64 compilers, Wine (wine32 too, for the 32-bit NSIS installer: it adds the i386
# architecture), the build tools and what the installer and its test use (icoutils, nsis, Xvfb),
# then cross-builds from Debian's own sources
#   OpenSSL libcrypto (static), GoogleTest + GoogleMock, Tcl 8.6 and Tk 8.6 (static, threads)
# into build-windows-deps/prefix, the layout cmake/mingw-w64.cmake describes. Each part that
# is already built is skipped, so a second run takes seconds; delete build-windows-deps/ to
# start over. Quiet: one line a step; a failing step prints its whole log.
#   JOBS=N                           parallel jobs (default: the cores, at most 8)
#   QUORVEL_WINDOWS_DEPS_PREFIX=DIR  another prefix (the toolchain file reads it too)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
root=$PWD
deps=$root/build-windows-deps
prefix=${QUORVEL_WINDOWS_DEPS_PREFIX:-$deps/prefix}
src=$deps/src
build=$deps/build
logs=$deps/logs
stamps=$prefix/.built
host=x86_64-w64-mingw32
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
toolchain=$root/cmake/mingw-w64.cmake
export DEBIAN_FRONTEND=noninteractive QUORVEL_WINDOWS_DEPS_PREFIX=$prefix

packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 cmake ninja-build make perl pkg-config dpkg-dev tcl googletest
  # The program's icon (icotool), the installer (makensis) and its test under Wine: an NSIS
  # installer is a 32-bit program, which Wine runs only with wine32 of the i386 architecture.
  # The window's tests and the program's checks: a private X server, and xdotool to answer
  # the program's windows.
  icoutils nsis wine32:i386 xvfb xauth x11-utils xdotool python3
)
# The cross compilers by name, for the autoconf and OpenSSL builds.
cross_env=("CC=$host-gcc-posix" "CXX=$host-g++-posix" "AR=$host-ar" "RANLIB=$host-ranlib"
  "RC=$host-windres" "WINDRES=$host-windres")

mkdir -p "$src" "$build" "$logs" "$stamps"

# step NAME COMMAND...: runs the command with its output in logs/NAME.log; on failure prints
# the log and stops.
step() {
  local name=$1 log=$logs/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "windows/build-deps: '$name' failed; its log ($log):" >&2
    cat "$log" >&2
    exit 1
  fi
}

built() { [ -f "$stamps/$1" ]; }
mark_built() {
  echo "$2" >"$stamps/$1"
  echo "  $1 $2: built in $((SECONDS - part_start)) s"
}

# --- Debian packages -------------------------------------------------------------------------
add_architecture windows/build-deps i386  # for wine32:i386
install_missing windows/build-deps "${packages[@]}"

# --- Debian source packages ------------------------------------------------------------------
# Where the system's own sources list has a deb-src entry, apt is asked as it stands. Otherwise
# apt reads, for this run alone, a sources list, package lists and caches of the run's own, in a
# temporary folder: the system's lists are never written, so two checkouts that build at once
# (or an apt-get update of someone else's meanwhile) cannot take each other's deb-src entry away.
apt_src=()
apt_src_dir=
trap 'exit 130' INT TERM

system_has_deb_src() {
  grep -Eqs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -Eqs '^deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

enable_deb_src() {
  [ -n "$apt_src_dir" ] && return 0
  if system_has_deb_src; then
    apt_src_dir=/  # the system's own
    return 0
  fi
  apt_src_dir=$(mktemp -d /tmp/quorvel-deb-src.XXXXXX)
  chmod 755 "$apt_src_dir"  # for _apt, which fetches
  at_exit "rm -rf '$apt_src_dir'"
  local list
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    list=$apt_src_dir/deb-src.sources
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list"
  elif [ -f /etc/apt/sources.list ]; then
    list=$apt_src_dir/deb-src.list
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$list"
  else
    echo "windows/build-deps: found no Debian sources list to copy for deb-src" >&2
    exit 1
  fi
  mkdir -p "$apt_src_dir/parts" "$apt_src_dir/lists/partial" "$apt_src_dir/cache/archives/partial"
  # apt fetches as _apt where that user exists, and it must write the lists.
  id _apt >/dev/null 2>&1 && chown -R _apt "$apt_src_dir/lists"
  apt_src=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_src_dir/parts"
    -o "Dir::State::Lists=$apt_src_dir/lists" -o "Dir::Cache=$apt_src_dir/cache")
  step apt-update-src apt-get "${apt_src[@]}" update -q
}

# fetch_source PACKAGE: unpacks Debian's source package (its patches applied) into src/PACKAGE
# and sets fetched_version. The newest listed version is not always on the mirror, so each one
# that apt-cache lists is tried, newest first.
fetch_source() {
  local pkg=$1 dir=$src/$1 dl=$src/$1.download v
  if [ -f "$dir/.version" ]; then
    fetched_version=$(cat "$dir/.version")
    return 0
  fi
  enable_deb_src
  for v in $(apt-cache "${apt_src[@]}" showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -Vru); do
    rm -rf "$dl" "$dir"
    mkdir -p "$dl"
    # apt downloads as _apt where that user may write the folder.
    id _apt >/dev/null 2>&1 && chown _apt "$dl"
    if (cd "$dl" && apt-get "${apt_src[@]}" source -q --download-only "$pkg=$v") >"$logs/fetch-$pkg.log" 2>&1
    then
      step "unpack-$pkg" dpkg-source --no-copy -x "$dl"/*.dsc "$dir"
      echo "$v" >"$dir/.version"
      rm -rf "$dl"
      fetched_version=$v
      return 0
    fi
    echo "  $pkg $v: could not be fetched, trying an older version" >&2
  done
  echo "windows/build-deps: no version of source package $pkg could be fetched:" >&2
  cat "$logs/fetch-$pkg.log" >&2
  exit 1
}

# start_part NAME SOURCE_PACKAGE: begins the part NAME, built from Debian's source package (its
# version in part_version), in a fresh build folder build/NAME, which becomes the current one.
start_part() {
  part_start=$SECONDS
  fetch_source "$2"
  part_version=$fetched_version
  rm -rf "${build:?}/$1"
  mkdir -p "$build/$1"
  cd "$build/$1"
}

# build_tcl_or_tk NAME SOURCE_PACKAGE [CONFIGURE_OPTION...]: Tcl's or Tk's win/configure for a
# static library with threads, its build, and the install of the library and its scripts.
build_tcl_or_tk() {
  local name=$1 package=$2
  shift 2
  start_part "$name" "$package"
  step "$name-configure" env "${cross_env[@]}" "$src/$package/win/configure" --host=$host \
    --enable-64bit --enable-threads --disable-shared --prefix="$prefix" "$@"
  step "$name-build" make -j"$jobs"
  # Installing Tcl's time zones and messages runs the host's tclsh.
  step "$name-install" make install-binaries install-libraries
}

echo "windows/build-deps: into $prefix, $jobs jobs"

# --- OpenSSL: libcrypto only, static ----------------------------------------------------------
if ! built openssl; then
  start_part openssl openssl
  step openssl-configure env "${cross_env[@]}" "$src/openssl/Configure" mingw64 \
    no-shared no-tests no-ssl no-engine no-module no-legacy --prefix="$prefix" --libdir=lib
  step openssl-build make -j"$jobs" build_generated libcrypto.a libcrypto.pc
  mkdir -p "$prefix/include/openssl" "$prefix/lib/pkgconfig"
  cp "$src"/openssl/include/openssl/*.h include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
  cp libcrypto.pc "$prefix/lib/pkgconfig/"
  mark_built openssl "$part_version"
fi

# --- GoogleTest and GoogleMock, from the googletest package's sources ---------------------------
if ! built googletest; then
  part_start=$SECONDS
  rm -rf "$build/googletest"
  step googletest-configure cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  step googletest-build cmake --build "$build/googletest" -j "$jobs"
  step googletest-install cmake --install "$build/googletest"
  mark_built googletest "$(dpkg-query -W -f='${Version}' googletest)"
fi

# --- Tcl and Tk 8.6: static libraries, threads, and their script libraries -----------------------
# Tk's build reads Tcl's build folder; rebuild Tcl when that folder is gone.
[ -f "$build/tcl/tclConfig.sh" ] || built tk || rm -f "$stamps/tcl"
if ! built tcl; then
  build_tcl_or_tk tcl tcl8.6
  # Tcl's package-in-a-DLL extensions (registry, dde) are not part of a static program.
  rm -rf "$prefix"/lib/dde1.4 "$prefix"/lib/reg1.3 "$prefix"/bin/tclsh86s.exe
  rmdir "$prefix/bin" 2>/dev/null || true
  rm -f "$stamps/tk"
  mark_built tcl "$part_version"
fi

if ! built tk; then
  build_tcl_or_tk tk tk8.6 --with-tcl="$build/tcl"
  rm -rf "$prefix"/lib/tk8.6/demos "$prefix"/bin/wish86s.exe
  rmdir "$prefix/bin" 2>/dev/null || true
  # Tk's resources, which a static Tk looks up in the program's own module.
  mkdir -p "$prefix/share/tk-rc"
  cp "$src"/tk8.6/win/rc/tk_base.rc "$src"/tk8.6/win/rc/*.cur "$src"/tk8.6/win/rc/*.bmp \
    "$src"/tk8.6/win/rc/tk.ico "$prefix/share/tk-rc/"
  step tk-resources $host-windres --input-format=rc --output-format=coff \
    -I"$prefix/share/tk-rc" -o "$prefix/lib/tk_base.res.o" "$prefix/share/tk-rc/tk_base.rc"
  mark_built tk "$part_version"
fi

# pkg-config files: what app/ links against, the same names as Debian's tcl8.6-dev/tk8.6-dev.
read_config() {  # FILE VARIABLE: a value from tclConfig.sh or tkConfig.sh
  # shellcheck disable=SC1090
  (source "$1" && eval "echo \"\${$2}\"")
}
tcl_config=$prefix/lib/tclConfig.sh tk_config=$prefix/lib/tkConfig.sh
tcl_version=$(read_config "$tcl_config" TCL_VERSION)$(read_config "$tcl_config" TCL_PATCH_LEVEL)
tk_version=$(read_config "$tk_config" TK_VERSION)$(read_config "$tk_config" TK_PATCH_LEVEL)
tcl_libs=$(read_config "$tcl_config" TCL_LIBS)
tk_libs=$(read_config "$tk_config" TK_LIBS)
# pkg_config LIBRARY LINE...: lib/pkgconfig/LIBRARY8.6.pc, its own lines between the common
# variables and the common Cflags.
pkg_config() {
  local library=$1
  shift
  # shellcheck disable=SC2016  # ${prefix} and the rest are pkg-config's variables
  {
    echo "prefix=$prefix"
    echo 'libdir=${prefix}/lib'
    echo 'includedir=${prefix}/include'
    echo "${library}_library=\${libdir}/${library}8.6"
    echo
    printf '%s\n' "$@"
    echo 'Cflags: -I${includedir} -DSTATIC_BUILD'
  } >"$prefix/lib/pkgconfig/${library}8.6.pc"
}
pkg_config tcl "Name: Tcl" "Description: Tcl $tcl_version for Windows, static library with threads" \
  "Version: $tcl_version" "Libs: -L\${libdir} -ltcl86 $tcl_libs"
pkg_config tk "Name: Tk" \
  "Description: Tk $tk_version for Windows, static library, with its resources (tk_base.res.o)" \
  "Version: $tk_version" "Requires: tcl8.6 = $tcl_version" \
  "Libs: -L\${libdir} -ltk86 -ltcl86 -ltclstub86 $tk_libs \${libdir}/tk_base.res.o"

echo "windows/build-deps: ready in $prefix ($SECONDS s)"
