#!/usr/bin/env bash
# The JSON differential test, long: the agent's data-file check and rewrite
# and its configuration reader and writer against Go's encoding/json
# (tests/jsonoracle), on CASES generated inputs (default 1,000,000, about eight
# minutes on two cores), then on the json_fuzz seeds of the tree
# (scripts/fuzz_seeds.py) and the corpus scripts/fuzz.sh has grown, if any.
# SEED picks the inputs (default: a new one each run); a mismatch names the
# case and the seed, so `scripts/json-oracle.sh CASES SEED` shows it again.
#
#   scripts/json-oracle.sh [CASES] [SEED]
#
# BUILD_DIR overrides the build directory (default build), FUZZ_BUILD_DIR
# where the fuzz corpus is looked for (default build-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cases=${1:-1000000}
seed=${2:-$(date +%s)}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON \
  -DAGENT_REQUIRE_GO=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target json_oracle_test

seeds=$build/json-oracle-seeds
rm -rf "$seeds"
python3 "$root/scripts/fuzz_seeds.py" "$root" "$seeds"
corpus=$seeds/json_fuzz
fuzz_corpus=${FUZZ_BUILD_DIR:-$root/build-fuzz}/corpus/json_fuzz
if [ -d "$fuzz_corpus" ]; then corpus=$corpus:$fuzz_corpus; fi

echo "json-oracle: $cases cases, seed $seed, corpus $corpus"
JSON_ORACLE_CASES=$cases JSON_ORACLE_SEED=$seed JSON_ORACLE_CORPUS=$corpus \
  "$build/tests/jsonoracle/json_oracle_test"
