#!/usr/bin/env bash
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
# Inside, the command sees ROOT's etc/opt/tamrik, opt/tamrik, var/opt/tamrik,
# etc/ssl/servercerts, run/telemetry-agent and var/tmp in place of the
# host's (missing ones are created empty below ROOT), and a private /dev
# holding only null, zero, full, random, urandom and tty, the fd links and
# an empty shm.
#
# The host is left alone: nothing is created or changed outside ROOT. A
# mount point the host lacks (/opt/tamrik on a host without the product) is
# made on a tmpfs laid over its parent inside the namespace, with the
# parent's entries bound back into it, so the parent looks as before plus
# the new folder.
set -euo pipefail

readonly FIXED_DIRS="/etc/opt/tamrik /opt/tamrik /var/opt/tamrik /etc/ssl/servercerts
/run/telemetry-agent /var/tmp"
readonly DEV_NODES="null zero full random urandom tty"

# --- inside the namespaces (this script runs itself again there)

grafted=" "  # folders covered by a tmpfs of ours, where mkdir touches no host

# Lays a tmpfs over folder $1 holding its entries again, bound from the
# covered folder (kept reachable through a temporary bind below ROOT that
# is gone again afterwards). Mounts are made with -n: nothing is recorded
# in the host's /run/mount.
graft() {
  local parent=$1 stage entry name
  stage=$(mktemp -d "$root/.sandbox-graft.XXXXXX")
  mount -n --rbind "$parent" "$stage"
  mount -n -t tmpfs -o mode=0755 sandbox "$parent"
  chmod --reference="$stage" "$parent"
  chown --reference="$stage" "$parent"
  for entry in "$stage"/* "$stage"/.[!.]* "$stage"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if [ -L "$entry" ]; then
      cp -P "$entry" "$parent/$name"
    elif [ -d "$entry" ]; then
      mkdir -p "$parent/$name"
      mount -n --rbind "$entry" "$parent/$name"
    else
      [ -e "$parent/$name" ] || : >"$parent/$name"
      mount -n --bind "$entry" "$parent/$name"
    fi
  done
  umount -n -R -l "$stage"
  rmdir "$stage"
  grafted="$grafted$parent "
}

# Makes folder $1 exist inside the namespace without creating it on the host.
ensure_dir() {
  local dir=$1 parent
  [ -d "$dir" ] && return 0
  parent=$(dirname "$dir")
  ensure_dir "$parent"
  case "$grafted" in
    *" $parent "*) ;;
    *) graft "$parent" ;;
  esac
  mkdir "$dir"
}

# A /dev of a few nodes, bound from the host's, for the code under test.
private_dev() {
  local stage node
  stage=$(mktemp -d "$root/.sandbox-dev.XXXXXX")
  mount -n --rbind /dev "$stage"
  mount -n -t tmpfs -o mode=0755,nosuid sandbox-dev /dev
  for node in $DEV_NODES; do
    [ -e "$stage/$node" ] || continue
    : >"/dev/$node"
    mount -n --bind "$stage/$node" "/dev/$node"
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir /dev/shm
  mount -n -t tmpfs -o mode=1777,nosuid,nodev sandbox-shm /dev/shm
  umount -n -R -l "$stage"
  rmdir "$stage"
}

if [ "${1:-}" = "--inside" ]; then
  outer_ns=$2 root=$3 net=$4
  shift 4
  [ "${1:-}" = "--" ] && shift
  # Every mount below must stay in the namespace: refuse to run in the
  # host's.
  if [ "$(readlink /proc/self/ns/mnt)" = "$outer_ns" ]; then
    echo "sandbox.sh: not in a private mount namespace; nothing done" >&2
    exit 1
  fi
  for d in $FIXED_DIRS; do
    mkdir -p "$root$d"
    ensure_dir "$d"
    mount -n --bind "$root$d" "$d"
  done
  private_dev
  if [ -n "$net" ]; then ip link set lo up; fi
  exec "$@"
fi

# --- outside
root=$1
shift
net=""
pid=()
while :; do
  case "${1:-}" in
    --net) net="-n"; shift ;;
    --pid) pid=(--pid --fork --kill-child --mount-proc); shift ;;
    *) break ;;
  esac
done
[ "${1:-}" = "--" ] && shift
root=$(cd "$root" && pwd)
exec unshare -m $net "${pid[@]}" --propagation private -- \
  bash "$0" --inside "$(readlink /proc/self/ns/mnt)" "$root" "$net" -- "$@"
