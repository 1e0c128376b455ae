#!/usr/bin/env bash
# The soak's steps, inside the namespaces (see soak.sh).
set -euo pipefail
root=$1 build=$2 work=$3 minutes=$4
w=$work/world
agent=$build/telemetry/agent/main/telemetry-agent
goclient=$build/tests/goclient/goclient
log=/var/opt/tamrik/log/telemetry/agent.log
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
failed=()

"$root/tests/e2e/world/start_world.sh" "$work" --answers "$w/answers"
trap '"$root/tests/e2e/world/stop_world.sh" "$work"' EXIT
. "$root/tests/e2e/world/start_agent.sh"
start_agent "$agent" "$w/run/agent.stderr" "$log" || exit 1
stderr_at_start=$(wc -l <"$w/run/agent.stderr")

say "soak: $minutes min"
scratch=/var/opt/tamrik/telemetry/soak-scratch
mkdir -p "$scratch"
"$goclient" 127.0.0.1:65302 soak -load "${minutes}m" -pid "$pid" -scratch "$scratch" \
  -samples "$w/samples.csv" || failed+=("the driver's checks")

say "the agent's end"
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    failed+=("the agent did not stop within 30 s of SIGTERM")
  fi
  status=0
  wait "$pid" || status=$?
  echo "exit status after SIGTERM: $status"
  [ "$status" -eq 0 ] || failed+=("exit status $status after SIGTERM")
else
  status=0
  wait "$pid" || status=$?
  echo "the agent had ended before the soak did: status $status"
  failed+=("the agent ended by itself (status $status)")
fi

# Every log file, oldest first: the rotated ones (agent.log.1, .2, ...) and
# the current one.
mapfile -t logs < <(ls "$log".* 2>/dev/null | sort -t. -k3,3n; echo "$log")
all=$w/run/all.log
cat "${logs[@]}" >"$all"
echo "log: ${#logs[@]} files, $(wc -l <"$all") lines, $(wc -c <"$all") bytes"
nul=$(tr -d -c '\000' <"$all" | wc -c)
broken=$(grep -a -c -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$all" || true)
if [ "$nul" -ne 0 ] || [ "$broken" -ne 0 ]; then
  echo "lines that are not whole: $broken; NUL bytes: $nul"
  grep -a -n -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$all" | head -n 5
  failed+=("broken log lines")
fi
# After start-up, the lines a healthy agent writes under this load: per
# file and per collection, the calls' own lines, registrations and their
# failures as the telemetry server answers them, and the shutdown.
expected='Json file /var/opt/tamrik/telemetry/data/|Error while unmarshal the json, file : |No telemetry file available$|Collection (not )?delivered: |Telemetry file .* was modified within the last minute: left for a later collection$|Telemetry file .* changed after it was read: left for the next collection$|Telemetry file .* changed while it was being collected: left for the next collection$|Telemetry file .* is back as .*: a newer file of that name arrived meanwhile$|Received the OptIn change request : \{(yes|no)\}$|agent config - \{Asi:\{AgtPort:800[12]\}\}$|Registered agent with telemetry server : |Telemetry responded with error while registering agent |Error unmarshalling\(JSON\) response for agent registration |Shutting down Telemetry agent$'
unexpected=$(sed -n '/Agent started Successfully/,$p' "$all" | sed 1d | cut -c21- |
  grep -a -v -E "^($expected)" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected lines after start-up: $(printf '%s\n' "$unexpected" | wc -l)"
  printf '%s\n' "$unexpected" | sort | uniq -c | sort -rn | head -n 20
  failed+=("unexpected log lines")
fi
stderr_lines=$(wc -l <"$w/run/agent.stderr")
if [ "$stderr_lines" -ne "$stderr_at_start" ]; then
  echo "standard error after start-up:"
  tail -n +"$((stderr_at_start + 1))" "$w/run/agent.stderr" | head -n 20
  failed+=("output on standard error")
fi
echo "registrations received by the telemetry server: $(wc -l <"$w/registrations.jsonl")"

if [ ${#failed[@]} -eq 0 ]; then
  say "soak: PASS"
  exit 0
fi
say "soak: FAIL: $(IFS=';'; echo "${failed[*]}")"
exit 1
