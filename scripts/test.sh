#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything with warnings
# as errors and runs every test of the default run (labels unit, server, e2e,
# load, fault, package; the "long" label is left to scripts/test-long.sh),
# after checking that every C++ file is formatted as .clang-format says. Then,
# with clang:
#  - each fuzz target briefly: FUZZ_SECONDS per target (default 10; 0 skips),
#    in build-fuzz (scripts/fuzz.sh);
#  - with SANITIZE="address thread" (default: none), the same default run
#    under each sanitizer, in build-address and build-thread
#    (scripts/sanitize.sh). Each takes about six minutes on two cores, so
#    they run as their own command rather than in every test run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/format.sh" --check
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON \
  -DAGENT_REQUIRE_GO=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}"
(cd "$build" && ctest --output-on-failure -j"${JOBS:-2}" -LE long --timeout 600)
fuzz_seconds=${FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  "$root/scripts/fuzz.sh" "$fuzz_seconds"
fi
for kind in ${SANITIZE:-}; do
  BUILD_DIR="$root/build-$kind" "$root/scripts/sanitize.sh" "$kind"
done
