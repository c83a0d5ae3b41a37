#!/usr/bin/env bash
# Runs a command in a user and mount namespace of its own in which the kernel hands arm64
# programs to qemu's user-mode emulator, so that an arm64 program may start another arm64
# program (the reliability tests start their driver) on an amd64 machine:
#
#   scripts/arm64/namespace.sh COMMAND [ARGS...]
#
# The namespace mounts a binfmt_misc instance of its own (Linux 6.7 and later give each user
# namespace its own) and registers qemu-aarch64-static there; the machine's binfmt_misc, and
# every other program on the machine, stay as they were. Needs root: the namespace maps the
# users and groups 0-65535 onto the same ones outside, so that root in it is root for the
# files and a test can still act as "nobody". Capabilities in it hold only for what the
# namespace owns: a tmpfs may be mounted, a loop device may not.
set -euo pipefail

qemu=$(command -v qemu-aarch64-static || true)
conf=/usr/lib/binfmt.d/qemu-aarch64.conf
fail() { echo "arm64/namespace: $*" >&2; exit 1; }

if [ "${1:-}" = --inside ]; then
  shift
  read -r _ <&3  # the maps are written
  exec 3<&-
  mount -t binfmt_misc quorvel-binfmt /proc/sys/fs/binfmt_misc ||
    fail "no binfmt_misc of its own in a user namespace (it needs Linux 6.7 or later)"
  # Debian's entry for the magic and mask; the emulator itself, opened now (F), with no
  # argv[0] wrapper.
  IFS=: read -r _ _ type offset magic mask _ _ <"$conf"
  printf ':quorvel-aarch64:%s:%s:%s:%s:%s:F' "$type" "$offset" "$magic" "$mask" "$qemu" \
    >/proc/sys/fs/binfmt_misc/register || fail "binfmt_misc refused the registration"
  exec "$@"
fi

[ $# -gt 0 ] || fail "usage: scripts/arm64/namespace.sh COMMAND [ARGS...]"
[ "$(id -u)" -eq 0 ] || fail "needs root, to map the users of the namespace"
[ -n "$qemu" ] || fail "qemu-aarch64-static is missing (Debian package qemu-user-static)"
[ -f "$conf" ] || fail "$conf is missing (Debian package qemu-user-static)"

# A process in a chroot (as in a fresh Debian made by debootstrap for a CI run) may not make a
# user namespace: the kernel allows one only where the process's root is the root of its mount
# namespace. There, and only there, the emulator is registered in the machine's binfmt_misc for
# the command's time, under a name of its own, and taken back when it ends; a machine that
# hands arm64 programs to an emulator already is used as it is.
if ! unshare --user true 2>/dev/null; then
  echo "arm64/namespace: no user namespace can be made here (a chroot); qemu is registered in" \
    "the machine's binfmt_misc while the command runs" >&2
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" ||
    fail "binfmt_misc cannot be mounted"
  if grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
    exec "$@"
  fi
  name=quorvel-aarch64-$$
  IFS=: read -r _ _ type offset magic mask _ _ <"$conf"
  printf ':%s:%s:%s:%s:%s:%s:F' "$name" "$type" "$offset" "$magic" "$mask" "$qemu" \
    >"$binfmt/register" || fail "binfmt_misc refused the registration"
  trap 'echo -1 >"$binfmt/$name"' EXIT
  "$@"
  exit
fi

# The child makes the namespaces, waits on a pipe while this side writes its maps (a root
# outside may map any range), then goes on.
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/go"
unshare --user --mount --propagation private -- "$0" --inside "$@" 3<"$fifo_dir/go" &
child=$!
exec 4>"$fifo_dir/go"
rm -rf "$fifo_dir"
own=$(readlink /proc/self/ns/user)
for _ in $(seq 500); do
  [ "$(readlink "/proc/$child/ns/user" 2>/dev/null || echo "$own")" != "$own" ] && break
  kill -0 "$child" 2>/dev/null || break
  sleep 0.01
done
echo '0 0 65536' >"/proc/$child/uid_map"
echo '0 0 65536' >"/proc/$child/gid_map"
echo go >&4
exec 4>&-
status=0
wait "$child" || status=$?
exit "$status"
