#!/usr/bin/env bash
# Runs the shipped agent for MINUTES (default 30) under mixed load in a
# sandbox and checks that it stays healthy: writers drop, rewrite and
# replace data files (some not valid telemetry), Go net/rpc peers collect
# (some reset their connection or do not read their reply), store the
# opt-in and announce new ports against a telemetry server that answers
# some registrations with failures, and the log is rotated by renaming and
# by copy-and-truncate. The agent's memory, descriptors and threads are
# sampled throughout. At the end a drain collection takes what is left,
# and the run passes when:
#   - every data file is accounted for: the last content of each valid file
#     (unless its own writer replaced it while it waited) was delivered at
#     least once, and after the drain nothing is left in the data directory
#     but files that are not valid telemetry and were modified within the
#     last minute (the agent keeps those, as they may still be being
#     written); no document holds anything that no writer wrote;
#   - memory (RSS, RssAnon), descriptors and threads are flat: after a
#     warm-up of a fifth of the run (at least 30 s), the median of the
#     second half is at most the median of the first half plus an
#     allowance (2 MiB, 4 descriptors, 4 threads), and threads stay within
#     the agent's pools;
#   - no call hung, the agent still runs, stops with status 0 on SIGTERM,
#     wrote only whole lines, no line outside those a healthy run writes,
#     and nothing on standard error after start-up.
# Prints the figures. Needs root (namespaces). Uses the build in BUILD_DIR
# (default build/), configuring and building what it needs. Nothing is
# made or changed on the host outside a temporary folder.
#
#   soak.sh [MINUTES] [--keep]
#
# --keep keeps the world (log files, samples.csv, the telemetry server's
# record of registrations) and prints where it is.
set -euo pipefail
minutes=30
keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
      exit 0
      ;;
    *[!0-9]* | "" | 0)
      echo "soak: MINUTES must be a whole number of minutes, at least 1 (try --help)" >&2
      exit 2
      ;;
    *) minutes=$arg ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "soak: needs root (private namespaces); run it as root" >&2
    exit 1
  fi
  exec sudo -E "$0" "$@"
fi
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_REQUIRE_GO=ON >/dev/null
fi
cmake --build "$build" -j"${JOBS:-2}" --target telemetry-agent netrpc_goclient
work=$(mktemp -d /tmp/telemetry-soak.XXXXXX)
if [ "$keep" -eq 1 ]; then
  trap 'echo "soak: the world is kept in $work (logs: $work/var/opt/tamrik/log/telemetry; samples: $work/world/samples.csv; remove it with: rm -rf $work)"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
"$root/tests/e2e/world/make_world.sh" "$work" >/dev/null
# The telemetry server's answers: start-up's registration succeeds; then,
# over and over, a success, a server error, a success, an unavailable
# server (the agent tries again 10 s later), an answer that is not JSON and
# an unknown path.
{
  echo '200 {"opt-in":"yes"}'
  for _ in $(seq 1 5000); do
    printf '%s\n' '200 {"opt-in":"yes"}' '500 {"error":"internal"}' '200 {"opt-in":"no"}' \
      '503 {}' '200 {"opt-in":"yes"}' '200 not json' '404 {}'
  done
} >"$work/world/answers"
"$root/tests/e2e/sandbox.sh" "$work" --net --pid -- \
  bash "$root/scripts/soak-inner.sh" "$root" "$build" "$work" "$minutes"
