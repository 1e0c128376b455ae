#!/usr/bin/env bash
# The sandbox run's steps, inside the namespaces (see sandbox-run.sh).
set -euo pipefail
root=$1 build=$2 work=$3 shell=${4:-0}
w=$work/world
agent=$build/telemetry/agent/main/telemetry-agent
ctl=$build/tools/telemetry-agent-ctl
log=/var/opt/tamrik/log/telemetry/agent.log
# Headings in bold on a terminal only: a file or a pipe gets plain text.
if [ -t 1 ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

"$root/tests/e2e/world/start_world.sh" "$work"
trap '"$root/tests/e2e/world/stop_world.sh" "$work"' EXIT
say "directory on 389/636 and telemetry server on 127.0.0.1:19000 are up; starting the agent"
. "$root/tests/e2e/world/start_agent.sh"
start_agent "$agent" "$w/run/agent.stderr" "$log" || exit 1
say "telemetry-agent-ctl status"
"$ctl" status || true

say "telemetry-agent-ctl check (every start-up precondition, without side effects)"
"$ctl" check || true

say "telemetry configuration after start-up (GUID made, opt-in from the telemetry server)"
cat /etc/opt/tamrik/telemetry/config/telemetry.json; echo

say "registration received by the telemetry server"
python3 -m json.tool "$w/registrations.jsonl" 2>/dev/null || cat "$w/registrations.jsonl"

say "dropping sample telemetry files"
d=/var/opt/tamrik/telemetry/data
printf '{"UMXService":"disk","timestamp":1700000000,"disks":[{"name":"sda","used_pct":41.5}]}' > "$d/disk.json"
printf '{\n  "UMXService": "cpu",\n  "timestamp": 1700000060,\n  "load": [0.5, 0.7, 0.9]\n}\n' > "$d/cpu.json"
printf 'not json' > "$d/broken.json"
ls -l "$d"

say "telemetry-agent-ctl collect"
"$ctl" collect; echo
say "data directory after the collection"
ls -l "$d"
say "files the agent rejected, and why (from its log)"
rejected=$(sed -n 's/^.\{20\}Error while unmarshal the json, file : \(.*\) is not json or format is not as per telemetry, err : \(.*\)$/\1: \2/p' "$log")
echo "${rejected:-none}"
# A rejected file written within the last minute may still be being written:
# the agent leaves it for a later collection instead of deleting it.
fresh=$(sed -n 's/^.\{20\}Telemetry file \(.*\) was modified within the last minute: left for a later collection$/\1/p' "$log")
if [ -n "$fresh" ]; then
  echo "left in the spool for a later collection (modified within the last minute):"
  echo "$fresh"
fi

say "telemetry-agent-ctl opt-in no"
"$ctl" opt-in no
cat /etc/opt/tamrik/telemetry/config/telemetry.json; echo

say "telemetry-agent-ctl port 8001 (registers again)"
"$ctl" port 8001
tail -n 1 "$w/registrations.jsonl"

say "telemetry-agent-ctl status (the calls counted)"
"$ctl" status || true

if [ "$shell" = 1 ]; then
  say "the world is up: a shell inside it (exit ends it)"
  echo "The agent runs (pid $pid), serving on 127.0.0.1:65302; the directory and the telemetry"
  echo "server run too. The tool: $ctl (for example: $ctl status). The log: $log;"
  echo "the spool: /var/opt/tamrik/telemetry/data/. Leaving the shell stops them all."
  PS1='sandbox# ' bash --norc -i || true
fi

say "stopping the agent with SIGTERM"
kill -TERM "$pid"
set +e
wait "$pid"
echo "exit status: $?"
set -e

say "the agent's log"
cat "$log"
