#!/bin/sh
# Runs a command with the agent's fixed directories replaced by those below
# ROOT, inside a private mount namespace (and, with --net, a private network
# namespace with only loopback up). Needs root.
#
#   sandbox.sh ROOT [--net] -- COMMAND [ARGS...]
#
# ROOT holds etc/opt/tamrik, opt/tamrik, var/opt/tamrik and
# etc/ssl/servercerts (missing ones are created empty).
set -eu
root=$1
shift
net=""
if [ "${1:-}" = "--net" ]; then net="-n"; shift; fi
[ "${1:-}" = "--" ] && shift
exec unshare -m $net --propagation private -- sh -c '
  set -eu
  root=$1; shift
  for d in /etc/opt/tamrik /opt/tamrik /var/opt/tamrik /etc/ssl/servercerts; do
    mkdir -p "$root$d" "$d"
    mount --bind "$root$d" "$d"
  done
  if [ -n "'"$net"'" ]; then ip link set lo up; fi
  exec "$@"
' sandbox "$root" "$@"
