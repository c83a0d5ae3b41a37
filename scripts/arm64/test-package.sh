#!/usr/bin/env bash
# Checks the arm64 Debian packages (their architecture, the Depends that dpkg-shlibdeps found in
# the arm64 libraries, lintian), installs them in an arm64 Debian 12 root with apt, as a user of
# an arm64 machine would, starts the installed /usr/bin/quorvel there and checks that its window
# maps on an X display of this machine, then removes the packages again and checks that nothing
# of them is left. Run as root on amd64 Debian 12 after `scripts/arm64/build.sh --package`;
# every arm64 program runs under qemu-aarch64, in a namespace of its own
# (scripts/arm64/namespace.sh).
#
# The root is made once by debootstrap (--foreign on this machine, its second stage under the
# emulator: about three minutes) and kept as a tarball, QUORVEL_ARM64_ROOT_CACHE (default
# /var/cache/quorvel/debian12-arm64.tar); each run unpacks a fresh copy of it in a temporary
# folder. apt inside the root fetches the packages' dependencies from Debian's archive.
#
#   scripts/arm64/test-package.sh [DEB...]   default: build-arm64-pkg/packages/*.deb
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/common.sh
root_dir=$PWD
cache=${QUORVEL_ARM64_ROOT_CACHE:-/var/cache/quorvel/debian12-arm64.tar}
mirror=http://deb.debian.org/debian
namespace=$root_dir/scripts/arm64/namespace.sh
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

fail() { echo "arm64/test-package: $*" >&2; exit 1; }

# --- inside the namespace: the steps that run arm64 programs ----------------------------------
if [ "${1:-}" = --inside ]; then
  target=$2 step=$3
  shift 3
  in_root() { chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  case $step in
    second-stage)
      # debootstrap takes the namespace for the container it is: device nodes were made
      # outside, in the first stage.
      container=lxc chroot "$target" /debootstrap/debootstrap --second-stage
      in_root apt-get update -q
      in_root apt-get clean
      ;;
    check)
      work=$1
      export DISPLAY=$2
      mkdir -p "$target/tmp/.X11-unix"
      mount --bind /tmp/.X11-unix "$target/tmp/.X11-unix"
      mount --rbind /proc "$target/proc"
      cp /etc/resolv.conf "$target/etc/resolv.conf"
      in_root apt-get update -q >"$work/apt-update.log" 2>&1 ||
        { cat "$work/apt-update.log" >&2; fail "apt-get update failed in the arm64 root"; }
      echo "== install with apt in the arm64 root"
      debs=()
      for d in "$target"/tmp/debs/*.deb; do debs+=("/tmp/debs/$(basename "$d")"); done
      if ! in_root apt-get install -y -q --no-install-recommends "${debs[@]}" \
        >"$work/apt.log" 2>&1; then
        cat "$work/apt.log" >&2
        fail "apt could not install the packages in the arm64 root"
      fi
      set_up=$(grep -c '^Setting up ' "$work/apt.log")
      echo "  packages set up there, dependencies included: $set_up"
      grep -E '^Setting up quorvel' "$work/apt.log" | sed 's/^/  /'
      [ -x "$target/usr/bin/quorvel" ] || fail "/usr/bin/quorvel is missing after the install"
      arch=$(in_root dpkg-query -W -f='${Architecture}' quorvel)
      [ "$arch" = arm64 ] || fail "the installed quorvel is for $arch"
      echo "  quorvel installed for $(in_root dpkg --print-architecture), as $arch"

      echo "== start /usr/bin/quorvel in the arm64 root on display $DISPLAY"
      mkdir -p "$target/root/start"
      chroot "$target" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root DISPLAY="$DISPLAY" \
        LC_ALL=C.UTF-8 sh -c 'cd /root/start && exec /usr/bin/quorvel' >"$work/quorvel.out" 2>&1 &
      app=$!
      if ! window=$(wait_for_window Quorvel 60 "$app"); then
        kill "$app" 2>/dev/null || true
        cat "$work/quorvel.out" >&2
        fail "no window from /usr/bin/quorvel; its output is above"
      fi
      xwininfo -id "$window" | grep -E 'Width|Height' | sed 's/^ */  /'
      # The desktop entry's StartupWMClass lets docks match the window to the menu entry.
      wm_class=$(xprop -id "$window" WM_CLASS)
      echo "  $wm_class"
      grep -q '"Quorvel"' <<<"$wm_class" || fail "the window's class is not Quorvel: $wm_class"
      kill "$app"
      wait "$app" 2>/dev/null || true

      echo "== remove with apt in the arm64 root"
      in_root apt-get remove -y -q --purge quorvel quorvel-dev >"$work/remove.log" 2>&1 ||
        { cat "$work/remove.log" >&2; fail "apt could not remove the packages"; }
      [ ! -e "$target/usr/bin/quorvel" ] || fail "/usr/bin/quorvel is still there after the removal"
      left=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null |
        awk '$2 ~ /^quorvel/' || true)
      [ -z "$left" ] || fail "dpkg still knows: $left"
      for p in usr/share/applications/org.quorvel.Quorvel.desktop usr/share/man/man1/quorvel.1.gz \
        usr/share/doc/quorvel usr/include/quorvel; do
        [ ! -e "$target/$p" ] || fail "/$p is still there after the removal"
      done
      echo "  removed, and none of its files is left"
      umount -l "$target/proc" "$target/tmp/.X11-unix"
      ;;
  esac
  exit 0
fi

# --- outside: the root, the packages, the display ------------------------------------------------
[ "$(id -u)" -eq 0 ] || fail "needs root: it makes a Debian root and installs packages in it"
if [ $# -gt 0 ]; then debs=("$@"); else debs=(build-arm64-pkg/packages/*.deb); fi
[ -f "${debs[0]}" ] || fail "no packages; build them with scripts/arm64/build.sh --package"
not_installed=$(missing_packages debootstrap xdotool x11-utils qemu-user-static uidmap lintian)
[ -z "$not_installed" ] ||
  fail "not installed: ${not_installed//$'\n'/ } (scripts/arm64/build.sh installs them)"

echo "== package metadata"
for d in "${debs[@]}"; do
  arch=$(dpkg-deb --field "$d" Architecture)
  [ "$arch" = arm64 ] || fail "$(basename "$d") is for $arch"
  echo "$(basename "$d"), $(stat -c %s "$d") bytes: Depends: $(dpkg-deb --field "$d" Depends)"
done
runtime=$(printf '%s\n' "${debs[@]}" | grep -E '(^|/)quorvel_[^/]*\.deb$' || true)
if [ -n "$runtime" ]; then
  depends=$(dpkg-deb --field "$runtime" Depends)
  for dep in libtcl8.6 libtk8.6 libssl3 libatk1.0-0 libatk-bridge2.0-0 libglib2.0-0; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
  done
fi
# Any error or warning fails, as for the amd64 packages (packaging/lintian-overrides).
lintian --fail-on error,warning "${debs[@]}" || fail "lintian reports errors or warnings"
echo "lintian: no errors, no warnings"

work=$(mktemp -d /tmp/quorvel-arm64-root.XXXXXX)
cleanup() {
  # The namespace's mounts went with it; only the files stay to remove.
  rm -rf --one-file-system "$work"
}
at_exit cleanup

if [ ! -f "$cache" ]; then
  echo "== make the arm64 Debian 12 root (once; kept in $cache)"
  start=$SECONDS
  fresh=$work/fresh
  debootstrap --foreign --arch=arm64 --variant=minbase bookworm "$fresh" "$mirror" \
    >"$work/stage1.log" 2>&1 ||
    { cat "$work/stage1.log" >&2; fail "debootstrap's first stage failed"; }
  bash "$namespace" bash "$0" --inside "$fresh" second-stage >"$work/stage2.log" 2>&1 ||
    { tail -30 "$work/stage2.log" >&2; fail "debootstrap's second stage failed"; }
  mkdir -p "$(dirname "$cache")"
  tar -C "$fresh" -cf "$cache.part" .
  mv "$cache.part" "$cache"
  rm -rf --one-file-system "$fresh"
  echo "  made in $((SECONDS - start)) s"
fi

target=$work/root
mkdir -p "$target"
tar -C "$target" -xf "$cache"
mkdir -p "$target/tmp/debs"
cp "${debs[@]}" "$target/tmp/debs/"

# A display of its own, so that no other window named Quorvel can be taken for this one.
unset DISPLAY
start_private_xvfb 190 || fail "no private X display"

bash "$namespace" bash "$0" --inside "$target" check "$work" "$DISPLAY"
echo "arm64/test-package: the arm64 packages install in an arm64 Debian 12, the window starts" \
  "and they remove cleanly"
