#!/usr/bin/env bash
# Inside the sandbox (private network and mount namespaces): puts the
# world's /etc/hosts in place, starts the directory on 389 and 636 and the
# telemetry server on 19000, and waits until both answer.
#
#   start_world.sh ROOT [--no-ldaps] [--answers FILE]
set -euo pipefail
root=$1; shift
w=$root/world
here=$(cd "$(dirname "$0")" && pwd)
urls="ldap://127.0.0.1:389/ ldaps://127.0.0.1:636/"
answers=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-ldaps) urls="ldap://127.0.0.1:389/" ;;
    --answers) answers=$2; shift ;;
  esac
  shift
done
mount --bind "$w/hosts" /etc/hosts
slapd -f "$w/slapd.conf" -h "$urls" >"$w/run/slapd.out" 2>&1
python3 "$here/telemetry_server.py" 127.0.0.1 19000 "$w/certs/telemetry.pem" "$w/certs/telemetry.key" \
  "$w/certs/ca.pem" "$w/registrations.jsonl" $answers >"$w/run/telemetry.out" 2>&1 &
echo $! > "$w/run/telemetry.pid"
for _ in $(seq 1 200); do
  if grep -q listening "$w/run/telemetry.out" 2>/dev/null && \
     ldapsearch -x -H ldap://127.0.0.1:389/ -b o=acme -s base >/dev/null 2>&1; then
    exit 0
  fi
  sleep 0.05
done
echo "start_world: the directory or the telemetry server did not come up" >&2
cat "$w/run/slapd.out" "$w/run/telemetry.out" >&2 || true
exit 1
