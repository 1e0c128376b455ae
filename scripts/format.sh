#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format (.clang-format at
# the top). With --check, changes nothing and fails when a file differs.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  exec clang-format --dry-run -Werror "${files[@]}"
fi
clang-format -i "${files[@]}"
