#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, printing their figures:
#   collection_benchmark  whole collections through the agent's RPC endpoint
#                         against the floor of listing, reading and deleting
#                         the same files; ends with a summary of the ratios,
#                         the throughput and the agent's peak memory
#   json_benchmark        the data-file check and the rewrite into the document
#   netrpc_benchmark      RPC call throughput and the cost of idle connections
#   port_call_benchmark   10,000 port calls over 50 connections through the
#                         agent's real Handler (log re-open included) against a
#                         plain Go net/rpc server opening its log at every call:
#                         the CPU time per call of each server process and their
#                         ratio, and RssAnon, RssFile and Pss of both at rest
# A benchmark that is not in the tree (or not built for lack of Google
# Benchmark) is skipped. Arguments go to collection_benchmark, e.g.
#   scripts/bench.sh --iterations=4 --verbose
#   scripts/bench.sh --benchmark_filter=large
#   scripts/bench.sh --benchmark_filter='idle|repeat' --repeat=5 --idle-turns=3
#   scripts/bench.sh --benchmark_filter=idle --idle-seconds=5   (a quick look;
#                         the figure to quote waits the default 30 s)
# Timings are only meaningful on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
available=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
targets=()
for t in collection_benchmark json_benchmark netrpc_benchmark port_call_benchmark; do
  if grep -qx "$t" <<<"$available"; then
    targets+=("$t")
  else
    echo "bench: $t is not in this build; skipped"
  fi
done
[ ${#targets[@]} -gt 0 ] || { echo "bench: nothing to run (is Google Benchmark installed?)"; exit 1; }
cmake --build "$build" -j"${JOBS:-2}" --target "${targets[@]}"
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  echo
  echo "=== $t"
  if [ "$t" = collection_benchmark ]; then
    "$bin" "$@"
  else
    "$bin"
  fi
done
