#!/usr/bin/env bash
# The scenarios that take minutes (label "long"), for example the agent giving
# up after both discovery waits (about six minutes). Builds like test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON \
  -DAGENT_REQUIRE_GO=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}"
cd "$build"
ctest --output-on-failure -L long --timeout 1800
