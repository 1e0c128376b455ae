#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on) and
# runs each for a bounded time, seeded from the recorded peer data
# (tests/vectors) and the tests' fixtures. A crash stops the run with a
# non-zero status and leaves the input in build-fuzz/artifacts/ (turn it into
# a regression test).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]    (default 60)
#
# FUZZ_BUILD_DIR overrides the build directory (default build-fuzz); the
# corpus each target grows is kept there (corpus/<target>) for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(gob_fuzz json_fuzz ber_fuzz discover_fuzz pem_fuzz http_request_fuzz endpoint_fuzz)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCHMARKS=OFF >/dev/null
help=$(cmake --build "$build" --target help)
present=()
for t in "${targets[@]}"; do
  if grep -qx "\.\.\. $t" <<<"$help"; then present+=("$t"); fi
done
cmake --build "$build" -j"${JOBS:-2}" --target "${present[@]}"

seeds=$build/seeds
rm -rf "$seeds" && mkdir -p "$seeds" "$build/artifacts"
python3 "$root/scripts/fuzz_seeds.py" "$root" "$seeds"

status=0
start=$(date +%s)
for t in "${present[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  corpus=$build/corpus/$t
  mkdir -p "$corpus" "$seeds/$t"
  echo "fuzz: $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
      "$corpus" "$seeds/$t" >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED, see $build/$t.log"; tail -n 40 "$build/$t.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$build/$t.log" | sed "s/^/fuzz: $t /"
  fi
done
echo "fuzz: ${#present[@]} targets, ${seconds} s each, $(( $(date +%s) - start )) s in all;" \
  "$([ $status -eq 0 ] && echo "no crash" || echo "FAILED")"
exit $status
