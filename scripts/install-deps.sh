#!/usr/bin/env bash
# Installs what Quorvel needs to build, run and test on Debian 12. Run it as root, or as a user
# who may use sudo: it asks for sudo only when a package is missing. It names what it installs;
# apt's own output shows only when apt fails, then in full.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev tcl8.6-dev tk8.6-dev tcl-dev tk-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-utils fonts-liberation2
  attr util-linux procps strace
  e2fsprogs xfsprogs btrfs-progs exfatprogs exfat-fuse ntfs-3g fuse3
  openssh-server openssh-client sshfs rclone samba smbnetfs
  dbus-daemon libglib2.0-bin gvfs-daemons gvfs-backends gvfs-fuse
  libatk1.0-dev libatk-bridge2.0-dev at-spi2-core python3-pyatspi xdotool orca speech-dispatcher
  lintian man-db
  clang-format clang-tidy desktop-file-utils appstream file dpkg-dev
)
install_missing install-deps "${packages[@]}"
