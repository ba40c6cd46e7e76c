#!/usr/bin/env bash
# run-32bit.sh COMMAND [ARG...]: runs COMMAND where 32-bit Linux programs (the 32-bit Wine
# that runs setup.exe) can start.
#
# Where the kernel runs them itself, COMMAND just runs. Where it refuses them ("Exec format
# error"), COMMAND runs in a private user and mount namespace whose own binfmt_misc (Linux 6.7
# and later give each user namespace one) sends i386 ELF programs to qemu-i386. Nothing outside
# the namespace changes: the machine's binfmt_misc stays as it was, and the entry goes away with
# the namespace's last process. qemu-i386 must be version 10 or later (scripts/deps-windows.sh
# installs it): older ones make Wine's address-space reservations crawl.
#
# LOADER_WINE_VIA_QEMU=1 takes the qemu-i386 path even where the kernel runs 32-bit programs,
# so that a machine that has both can show how the tests fare where only qemu is there.
#
# run-32bit.sh --which prints which path a command would take (or why there is none) and exits
# with the status the command's run would have for that reason.
#
# The namespace maps user and group ids 0-65535 onto the same ids, so a program that drops its
# privileges to a user of its own (tinyproxy) still can.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  shift
  # The parent writes our id maps once it sees us in the new namespace; until then we are
  # nobody here and may not mount.
  for _ in $(seq 500); do
    [[ -n $(cat /proc/self/uid_map) ]] && break
    sleep 0.01
  done
  [[ -n $(cat /proc/self/uid_map) ]] || { echo "run-32bit.sh: no id map arrived" >&2; exit 1; }
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # Magic and mask of an i386 ELF executable or shared object (as qemu's own binfmt
  # configuration has them); flag F opens the interpreter now, so it is found whatever the
  # programs' mount namespace.
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$LOADER_QEMU_I386"':F' \
    > /proc/sys/fs/binfmt_misc/register
  exec "$@"
fi

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARG...] | --which" >&2
  exit 2
fi

native_32bit() {
  [[ -x /lib/ld-linux.so.2 ]] && /lib/ld-linux.so.2 --version >/dev/null 2>&1
}
forced=0
case ${LOADER_WINE_VIA_QEMU:-0} in
  0 | '') ;;
  1) forced=1 ;;
  *)
    echo "run-32bit.sh: LOADER_WINE_VIA_QEMU is 1 or 0, not '$LOADER_WINE_VIA_QEMU'" >&2
    exit 2
    ;;
esac
if ((!forced)) && native_32bit; then
  if [[ $1 == --which ]]; then
    echo "This kernel runs 32-bit programs: Wine runs natively"
    exit 0
  fi
  exec "$@"
fi
if ((forced)); then
  why="LOADER_WINE_VIA_QEMU=1"
  native_32bit && why+=", although this kernel runs 32-bit programs"
else
  why="this kernel cannot run 32-bit programs"
fi

# qemu-user's binaries from version 10 on are static, so it does not matter which libraries
# the namespace's programs see.
qemu=$(command -v qemu-i386 || true)
version=$([[ -n $qemu ]] && "$qemu" --version | sed -n '1s/.*version \([0-9]*\)\..*/\1/p')
if [[ -z $qemu || ${version:-0} -lt 10 ]]; then
  echo "run-32bit.sh: $why, and there is no qemu-i386 of version 10 or later" >&2
  echo "(found: ${qemu:-none}${version:+ version $version}); bash scripts/deps-windows.sh installs one." >&2
  exit 1
fi
if ! unshare --user --mount true 2>/dev/null; then
  echo "run-32bit.sh: $why, and the kernel refuses a private user namespace in which" >&2
  echo "qemu-i386 could run them (unshare --user --mount)." >&2
  exit 1
fi
if [[ $1 == --which ]]; then
  echo "${why^}: Wine runs through $("$qemu" --version | head -n 1)"
  exit 0
fi

export LOADER_QEMU_I386=$qemu
# Standard input stays the caller's: a person may run an interactive command this way.
unshare --user --mount --propagation private -- bash "$(readlink -f "$0")" --inside "$@" <&0 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' INT TERM HUP
own_ns=$(readlink /proc/self/ns/user)
for _ in $(seq 500); do
  ns=$(readlink "/proc/$child/ns/user" 2>/dev/null) || break
  [[ $ns != "$own_ns" ]] && break
  sleep 0.01
done
# Root of the machine writes the maps: a range of ids needs privileges in the parent namespace
# that the child does not have.
echo "0 0 65536" > "/proc/$child/uid_map"
echo "0 0 65536" > "/proc/$child/gid_map"
status=0
wait "$child" || status=$?
# A trapped signal interrupts the first wait; the child's own end is what counts.
if kill -0 "$child" 2>/dev/null; then
  wait "$child" || status=$?
fi
exit "$status"
