#!/usr/bin/env bash
# Builds the Debian packages with CPack, installs them with apt as a user would, checks that the
# installed /usr/bin/quorvel starts and maps its window on a private Xvfb display, and removes
# the packages again. Run as root on Debian 12, after scripts/install-deps.sh.
#
# Build folder: build-pkg (the "package" preset). Leaves the .deb files in build-pkg/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
root=$PWD
export DEBIAN_FRONTEND=noninteractive

fail() { echo "check-package: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and removes packages with apt"
for pkg in quorvel quorvel-dev; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep 'install ok installed' >/dev/null; then
    fail "$pkg is installed already; remove it first (apt-get remove $pkg)"
  fi
done

echo "== build the packages"
rm -rf build-pkg/packages
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
cpack --preset package >/dev/null
deb=$(echo "$root"/build-pkg/packages/quorvel_*.deb)
dev_deb=$(echo "$root"/build-pkg/packages/quorvel-dev_*.deb)
[ -f "$deb" ] || fail "no quorvel package was built"
[ -f "$dev_deb" ] || fail "no quorvel-dev package was built"

echo "== package metadata"
depends=$(dpkg-deb --field "$deb" Depends)
recommends=$(dpkg-deb --field "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for dep in libtcl8.6 libtk8.6 libssl3 libatk1.0-0 libatk-bridge2.0-0 libglib2.0-0; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
done
grep -q 'fonts-liberation2' <<<"$recommends" || fail "Recommends lacks fonts-liberation2"

echo "== Debian policy"
# CMake reads the project version from packaging/changelog; both packages must carry it too.
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
upstream_version=${changelog_version%-*}  # 0.1.0 of 0.1.0-1
for d in "$deb" "$dev_deb"; do
  v=$(dpkg-deb --field "$d" Version)
  [ "$v" = "$changelog_version" ] || fail "$(basename "$d") is $v, packaging/changelog $changelog_version"
done
echo "Version: $changelog_version"
# Any error or warning fails; packaging/lintian-overrides gives each override's reason.
lintian --fail-on error,warning "$deb" "$dev_deb" || fail "lintian reports errors or warnings"
echo "lintian: no errors, no warnings"

# The package's tree as a software centre reads it: the metainfo, the desktop entry it
# launches and the icon, checked together.
tree=$(mktemp -d)
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tree" "$work"
  apt-get -o DPkg::Lock::Timeout=600 remove -y -qq --purge quorvel quorvel-dev >/dev/null 2>&1 || true
}
at_exit cleanup
dpkg-deb --extract "$deb" "$tree"
desktop-file-validate "$tree/usr/share/applications/org.quorvel.Quorvel.desktop"
appstreamcli validate-tree --no-net "$tree"

echo "== install with apt"
if ! apt-get -o DPkg::Lock::Timeout=600 install -y -q "$deb" "$dev_deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  fail "apt could not install the packages"
fi
grep -E '^(Setting up|Unpacking) ' "$work/apt.log" || true
[ -x /usr/bin/quorvel ] || fail "/usr/bin/quorvel is missing after the install"
config=$(dpkg -L quorvel-dev | grep '/cmake/Quorvel/QuorvelConfig.cmake$') ||
  fail "quorvel-dev installed no CMake package"
echo "CMake package: $config"
grep -q "PACKAGE_VERSION \"$upstream_version\"" "${config%Config.cmake}ConfigVersion.cmake" ||
  fail "the CMake package's version is not $upstream_version"
page=$(man -w quorvel) || fail "man quorvel finds no manual page"
echo "Manual page: $page"

echo "== start /usr/bin/quorvel on a private display"
# A display of its own, so that no other window named Quorvel can be taken for this one.
unset DISPLAY
start_private_xvfb 150 || fail "no private X display"

# The operation log would land in the working directory: give the program a folder of its own.
(cd "$work" && exec /usr/bin/quorvel >"$work/quorvel.out" 2>&1) &
app_pid=$!
window=$(wait_for_window Quorvel 20 "$app_pid") ||
  { cat "$work/quorvel.out" >&2; fail "no window from /usr/bin/quorvel; its output is above"; }
xwininfo -id "$window" | grep -E 'Width|Height'
# The desktop entry's StartupWMClass lets docks match the window to the menu entry.
wm_class=$(xprop -id "$window" WM_CLASS)
echo "$wm_class"
grep -q '"Quorvel"' <<<"$wm_class" || fail "the window's class is not Quorvel: $wm_class"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

echo "== /usr/bin/quorvel through a screen reader's eyes (its accessibility module as installed)"
bash tests/app/accessibility/run_atspi_test.sh /usr/bin/quorvel >"$work/atspi.log" 2>&1 ||
  { cat "$work/atspi.log" >&2; fail "the installed program fails the accessibility client"; }
tail -n 1 "$work/atspi.log"

echo "== remove with apt"
apt-get -o DPkg::Lock::Timeout=600 remove -y -qq --purge quorvel quorvel-dev >/dev/null
[ ! -e /usr/bin/quorvel ] || fail "/usr/bin/quorvel is still there after the removal"
echo "check-package: the package installs, starts its window and removes cleanly"
