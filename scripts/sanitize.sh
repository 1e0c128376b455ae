#!/usr/bin/env bash
# Builds and runs the whole default test suite (every label but "long":
# unit, server, e2e, load, fault) under sanitizers, with clang:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#                                 (LeakSanitizer included)
#   scripts/sanitize.sh thread    ThreadSanitizer
# The shipped binaries that the e2e tests start are built the same way, so
# their reports count too. Any report fails the test that saw it.
# BUILD_DIR overrides the build directory (default build-address or
# build-thread); JOBS the parallelism (default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
case "$kind" in
  address) flags="address,undefined" ;;
  thread) flags="thread" ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$root/build-$kind}
start=$(date +%s)
"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DAGENT_SANITIZE="$flags" -DAGENT_BUILD_BENCHMARKS=OFF -DAGENT_REQUIRE_GO=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}"
built=$(date +%s)
# Suppressions, each with the reason, live beside this script; none is
# needed while the files hold only comments.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp:print_suppressions=0
cd "$build"
status=0
ctest --output-on-failure -j"${JOBS:-2}" -LE long --timeout 900 || status=$?
end=$(date +%s)
echo "sanitize $kind: build $((built - start)) s, tests $((end - built)) s"
exit $status
