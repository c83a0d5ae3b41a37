#!/usr/bin/env bash
# Runs its arguments as root: as they stand when you are root, through sudo otherwise. A fresh
# Debian's root has no sudo, and an ordinary user needs it.
#
#   scripts/as-root.sh apt install ./build-pkg/packages/quorvel_0.1.0-1_amd64.deb
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] && exec "$@"
command -v sudo >/dev/null ||
  { echo "as-root: this needs root, and there is no sudo: run it as root: $*" >&2; exit 1; }
exec sudo "$@"
