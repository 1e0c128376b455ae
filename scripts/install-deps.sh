#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (idempotent).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  exit 0
fi
# As root, apt runs directly (sudo may not even be installed); otherwise
# through sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; installing needs root: run as root" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# The pids of the processes named NAME, one a line (from /proc: no tool needed).
pids_of() {
  local d comm
  for d in /proc/[0-9]*; do
    comm=$(cat "$d/comm" 2>/dev/null) || continue
    [ "$comm" = "$1" ] && echo "${d#/proc/}"
  done
  return 0
}
# Servers that installing a package may start: the tests run their own
# slapd, and the prometheus package is here for its promtool. Only a server
# whose package this run installs, and only processes that were not there
# before, are this script's to stop: a directory server or Prometheus that
# the host runs already is left alone.
servers=()
for p in slapd prometheus; do
  [[ " ${missing[*]} " == *" $p "* ]] && servers+=("$p")
done
declare -A before
for p in "${servers[@]}"; do before[$p]=" $(pids_of "$p" | tr '\n' ' ') "; done

$SUDO apt-get update -qq
# slapd asks questions and starts a system instance; the tests run their own.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

for p in "${servers[@]}"; do
  # Not started again at boot: the package came for the tests.
  if command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl disable "$p" >/dev/null 2>&1 || true
  fi
  for pid in $(pids_of "$p"); do
    if [[ "${before[$p]}" != *" $pid "* ]]; then
      echo "install-deps: stopping the $p that installing it started (pid $pid)"
      $SUDO kill "$pid" 2>/dev/null || true
    fi
  done
done
