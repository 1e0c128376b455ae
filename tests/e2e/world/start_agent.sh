# Sourced by the sandbox's and the soak's inner scripts, inside the
# namespaces: start_agent BINARY STDERR LOG starts the agent in the
# background (its pid in $pid) and waits up to 60 s for its start-up line
# in LOG; when it does not come, prints the agent's standard error and log
# and returns 1.
start_agent() {
  local binary=$1 stderr=$2 log=$3
  "$binary" 2>"$stderr" &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "Agent started Successfully" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Agent started Successfully" "$log" 2>/dev/null && return 0
  printf '\n\033[1m== %s\033[0m\n' "the agent did not start; its standard error and log:"
  cat "$stderr" "$log" 2>/dev/null || true
  return 1
}
