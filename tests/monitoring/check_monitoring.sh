#!/usr/bin/env bash
# Checks the monitoring samples that docs/operator.md gives operators: the
# scrape configuration and the alert rules must load in Prometheus, and the
# rules must fire for the hosts they describe and stay quiet for the others
# (alerts_test.yml). Needs promtool (Debian's prometheus package).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
doc=$here/../../docs/operator.md
command -v promtool >/dev/null || { echo "promtool not found (package prometheus)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The yaml blocks of the document, in order: the scrape configuration, then
# the rules.
awk -v dir="$work" '
  /^```yaml$/ { n++; out = dir "/block" n ".yml"; next }
  /^```$/ { out = ""; next }
  out != "" { print > out }
' "$doc"
[ -f "$work/block1.yml" ] && [ -f "$work/block2.yml" ] || {
  echo "docs/operator.md: expected two yaml blocks (scrape configuration, rules)" >&2
  exit 1
}
mv "$work/block1.yml" "$work/prometheus.yml"
mv "$work/block2.yml" "$work/telemetry-agent.rules.yml"
cp "$here/alerts_test.yml" "$work/"
cd "$work"
promtool check config prometheus.yml
promtool check rules telemetry-agent.rules.yml
promtool test rules alerts_test.yml
