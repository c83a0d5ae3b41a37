#!/usr/bin/env bash
# Installs what Quorvel needs to build, run and test on Debian 12 (run as root, or with sudo).
# The file-system tools make the volumes of the test suite's file-system matrix.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libssl-dev tcl8.6-dev tk8.6-dev tcl-dev tk-dev libgtest-dev libgmock-dev \
  clang libclang-rt-14-dev \
  xvfb xauth x11-utils fonts-liberation2 \
  attr util-linux procps \
  e2fsprogs xfsprogs btrfs-progs exfatprogs exfat-fuse ntfs-3g fuse3 \
  lintian man-db \
  clang-format clang-tidy desktop-file-utils appstream file dpkg-dev
