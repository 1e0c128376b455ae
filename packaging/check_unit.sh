#!/bin/sh
# Checks the systemd unit with systemd's own tools, without a running
# systemd: it verifies without a warning (every key in its section, the
# agent's path executable) and its exposure (systemd-analyze security) is at
# most 4.5. Skips (77) without systemd-analyze.
#
#   check_unit.sh UNIT_TEMPLATE AGENT_BINARY
set -eu
template=$1
agent=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: no systemd-analyze"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit=$work/telemetry-agent.service
sed "s|@AGENT_SBINDIR@/telemetry-agent|$agent|" "$template" > "$unit"

warnings=$(systemd-analyze verify --man=no "$unit" 2>&1) || true
if [ -n "$warnings" ]; then
  echo "systemd-analyze verify:"
  echo "$warnings"
  exit 1
fi
# --threshold counts in tenths: 45 is an exposure of 4.5.
systemd-analyze security --offline=true --threshold=45 --no-pager "$unit" | tail -n 1
