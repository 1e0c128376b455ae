#!/bin/sh
# Checks the systemd unit with systemd's own tools, without a running
# systemd: it verifies without a warning (every key in its section, the
# agent's path executable) and its exposure (systemd-analyze security) is at
# most 4.5. Then, with a stand-in for the service manager's restart rule
# (systemd.service(5), the table under Restart=) applied to the unit's own
# settings: the agent comes back after every end the manager did not ask
# for (SIGHUP, SIGKILL, status 32, status 0 from a SIGTERM sent by hand)
# and stays down after `systemctl stop` and after status 1. Skips (77)
# without systemd-analyze.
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

# The unit's value of KEY (the last assignment counts; "" when unset).
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
restart=$(setting Restart)
prevent=" $(setting RestartPreventExitStatus) "
[ -n "$(setting RestartSec)" ] || { echo "no RestartSec=: restarts would come at once"; exit 1; }
# Whether the manager starts the service again after END: "stop" (asked
# for), "exit N" or "signal NAME".
restarts() {
  case "$1" in
    stop) return 1 ;;
    exit\ *) value=${1#exit }; kind=unclean; [ "$value" = 0 ] && kind=clean ;;
    signal\ *)
      value=${1#signal }
      case "$value" in HUP | INT | TERM | PIPE) kind=clean ;; *) kind=unclean ;; esac
      value=SIG$value
      ;;
  esac
  case "$prevent" in *" $value "*) return 1 ;; esac
  case "$restart:$kind" in
    always:* | on-success:clean | on-failure:unclean) return 0 ;;
    on-abnormal:unclean | on-abort:unclean) [ "${1%% *}" = signal ] ;;
    *) return 1 ;;
  esac
}
failed=0
for end in "signal HUP" "signal KILL" "signal SEGV" "exit 32" "exit 0"; do
  restarts "$end" || { echo "not started again after $end"; failed=1; }
done
for end in stop "exit 1"; do
  if restarts "$end"; then echo "started again after $end"; failed=1; fi
done
[ "$failed" -eq 0 ] || exit 1
echo "restarts after SIGHUP, SIGKILL, SIGSEGV, status 32 and 0; none after stop or status 1"
