#!/bin/sh
# Runs a command chrooted in a root with /proc mounted there, as on a running system.
#
#   in-root.sh ROOT COMMAND [ARG...]
#
# The mount lives in a mount namespace of its own, so it ends with the command on every exit
# path and is never seen outside. Each step execs the next: the command keeps the process ID
# the caller started.
[ $# -ge 2 ] || { echo "usage: in-root.sh ROOT COMMAND [ARG...]" >&2; exit 2; }
exec unshare --mount --propagation private -- sh -c \
  'mount -t proc proc "$1/proc" || exit 1; root=$1; shift; exec chroot "$root" "$@"' in-root "$@"
