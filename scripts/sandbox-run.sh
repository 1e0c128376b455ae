#!/usr/bin/env bash
# Runs the agent's main job in a local sandbox: builds the agent and the
# operator tool, lays out a world (test CA and certificates, directory data,
# credential tool, configuration files), and inside private network and
# mount namespaces starts the directory (slapd on 389/636), a telemetry
# server demanding client certificates (19000) and the unchanged agent. It
# then drops sample telemetry files, collects them with telemetry-agent-ctl,
# shows the document, the registration the telemetry server received and
# the agent's log, changes the opt-in and the port, stops the agent and tears
# everything down. Along the way it shows telemetry-agent-ctl status and
# check, and which telemetry files the agent rejected and why. Needs root
# (namespaces); installs what it needs. Nothing is made or changed on the
# host outside the world's temporary folder (see tests/e2e/sandbox.sh).
#
#   sandbox-run.sh [--keep] [--shell]
#
# --keep keeps the world (configuration, certificates, log, spool, the
# telemetry server's record of requests) and prints where it is.
# --shell leaves the world running after the steps, the agent included, and
# opens a shell inside it (needs a terminal); the world is torn down when
# the shell ends.
set -euo pipefail
keep=0
shell=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --shell) shell=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "sandbox-run: unknown argument '$arg' (try --help)" >&2
      exit 2
      ;;
  esac
done
if [ "$shell" -eq 1 ] && ! [ -t 0 ]; then
  echo "sandbox-run: --shell needs a terminal on standard input" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "sandbox-run: needs root (namespaces); run it as root" >&2
    exit 1
  fi
  exec sudo -E "$0" "$@"
fi
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target telemetry-agent telemetry-agent-ctl
work=$(mktemp -d /tmp/telemetry-sandbox.XXXXXX)
if [ "$keep" -eq 1 ]; then
  trap 'echo; echo "sandbox-run: the world is kept in $work (agent log: $work/var/opt/tamrik/log/telemetry/agent.log; remove it with: rm -rf $work). Its servers and the agent have stopped; for a world that stays up to work in, run scripts/sandbox-run.sh --shell"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
"$root/tests/e2e/world/make_world.sh" "$work" >/dev/null
"$root/tests/e2e/sandbox.sh" "$work" --net --pid -- bash "$root/scripts/sandbox-inner.sh" "$root" "$build" "$work" "$shell"
