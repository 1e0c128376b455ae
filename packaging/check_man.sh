#!/bin/sh
# Checks the manual pages as an operator reads them: rendered by man(1) in a
# UTF-8 locale, each JSON object shown is valid JSON
# (copied as shown, the agent must be able to read it), and each page renders
# without a warning.
#
#   check_man.sh PAGE...
set -eu
command -v man >/dev/null 2>&1 || { echo "man not found (package man-db)" >&2; exit 1; }
failed=0
for page in "$@"; do
  text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/check_man.$$") || failed=1
  if [ -s "${TMPDIR:-/tmp}/check_man.$$" ]; then
    echo "$page: man warns:"
    cat "${TMPDIR:-/tmp}/check_man.$$"
    failed=1
  fi
  rm -f "${TMPDIR:-/tmp}/check_man.$$"
  # Every brace pair with a colon inside: an object as the page shows it.
  examples=$(printf '%s\n' "$text" | grep -o '{[^{}]*:[^{}]*}' || true)
  printf '%s\n' "$examples" | while IFS= read -r json; do
    [ -n "$json" ] || continue
    if ! printf '%s' "$json" | python3 -c 'import json, sys; json.load(sys.stdin)' 2>/dev/null; then
      echo "$page: not valid JSON as rendered: $json"
      exit 1
    fi
  done || failed=1
done
[ "$failed" -eq 0 ] || exit 1
echo "manual pages render cleanly; their JSON examples are valid"
