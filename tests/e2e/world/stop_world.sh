#!/usr/bin/env bash
# Stops what start_world.sh started.
root=$1
w=$root/world
for p in "$w/run/slapd.pid" "$w/run/telemetry.pid"; do
  [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null
done
true
