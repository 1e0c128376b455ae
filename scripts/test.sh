#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything with warnings
# as errors and runs every test of the default run (labels unit, server, e2e;
# the "long" label is left to scripts/test-long.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}"
cd "$build"
ctest --output-on-failure -j"${JOBS:-2}" -LE long --timeout 600
