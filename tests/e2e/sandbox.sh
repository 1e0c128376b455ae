#!/bin/sh
# Runs a command with the agent's fixed directories replaced by those below
# ROOT, inside a private mount namespace (and, with --net, a private network
# namespace with only loopback up). Needs root.
#
#   sandbox.sh ROOT [--net] [--pid] -- COMMAND [ARGS...]
#
# With --pid the command also runs in a private PID namespace, as its first
# process: when the command ends (or this script is killed) every process
# started inside, daemons included, is killed with it. Signals sent to this
# script's process then reach unshare, not the command.
#
# ROOT holds etc/opt/tamrik, opt/tamrik, var/opt/tamrik and
# etc/ssl/servercerts (missing ones are created empty).
set -eu
root=$1
shift
net=""
pid=""
while :; do
  case "${1:-}" in
    --net) net="-n"; shift ;;
    --pid) pid="--pid --fork --kill-child --mount-proc"; shift ;;
    *) break ;;
  esac
done
[ "${1:-}" = "--" ] && shift
# $pid is a list of options: split on purpose.
# shellcheck disable=SC2086
exec unshare -m $net $pid --propagation private -- sh -c '
  set -eu
  root=$1; shift
  for d in /etc/opt/tamrik /opt/tamrik /var/opt/tamrik /etc/ssl/servercerts; do
    mkdir -p "$root$d" "$d"
    mount --bind "$root$d" "$d"
  done
  if [ -n "'"$net"'" ]; then ip link set lo up; fi
  exec "$@"
' sandbox "$root" "$@"
