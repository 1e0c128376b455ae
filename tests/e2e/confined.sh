#!/bin/sh
# Runs COMMAND confined as packaging/telemetry-agent.service confines the
# agent, as far as namespaces show it: in a mount namespace of its own the
# whole file system is read-only but the unit's ReadWritePaths= and its
# RuntimeDirectory= (ProtectSystem=strict), /tmp and /var/tmp are empty
# (PrivateTmp=), /dev holds a few device nodes (PrivateDevices=), /home and
# /root are empty and read-only (ProtectHome=); the command runs without new
# privileges (NoNewPrivileges=) and with the unit's capability bounding set.
# The system call filter and MemoryDenyWriteExecute= are not emulated. Run
# it as root inside sandbox.sh, whose mounts it starts from; the command
# keeps this process's pid (nothing forks on the way).
#
#   confined.sh -- COMMAND [ARGS...]
set -eu
[ "${1:-}" = "--" ] && shift
exec unshare -m --propagation private -- sh -c '
  set -eu
  writable="/etc/opt/tamrik/telemetry/config /var/opt/tamrik/telemetry
            /var/opt/tamrik/log/telemetry /run/telemetry-agent"
  mkdir -p /run/telemetry-agent
  # The command may live in a folder hidden below (a build tree under /tmp or
  # /root): it runs from a copy in the agent'"'"'s runtime folder, which is
  # the sandbox'"'"'s own and stays in sight.
  mkdir -p /run/telemetry-agent/.confined
  cp "$1" /run/telemetry-agent/.confined/
  command="/run/telemetry-agent/.confined/$(basename "$1")"
  shift
  set -- "$command" "$@"
  # Each writable path becomes a mount of its own, so that it can be made
  # writable again once everything else is read-only.
  for p in $writable; do mount --bind "$p" "$p"; done
  # Every mount read-only but the kernel'"'"'s file systems, which the unit
  # leaves alone too.
  awk "{print \$5}" /proc/self/mountinfo | while read -r m; do
    case "$m" in
      /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) ;;
      *) mount -o remount,bind,ro "$m" 2>/dev/null || true ;;
    esac
  done
  for p in $writable; do mount -o remount,bind,rw "$p"; done
  for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$d"; done
  for d in /home /root; do
    if [ -d "$d" ]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$d"; fi
  done
  mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
  mknod -m 0666 /dev/null c 1 3
  mknod -m 0666 /dev/zero c 1 5
  mknod -m 0666 /dev/full c 1 7
  mknod -m 0666 /dev/random c 1 8
  mknod -m 0666 /dev/urandom c 1 9
  mknod -m 0666 /dev/tty c 5 0
  mkdir /dev/shm /dev/pts
  chmod 1777 /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  exec setpriv --no-new-privs \
    --bounding-set -all,+chown,+dac_override,+dac_read_search,+fowner -- "$@"
' confined "$@"
