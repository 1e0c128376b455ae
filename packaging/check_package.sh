#!/bin/bash
# Builds the Debian package from the programs of an existing build
# (debian/rules with AGENT_PREBUILT: nothing is compiled again) in a
# temporary directory, and checks it: the files and their modes, stripped
# binaries with a -dbgsym package beside them, the unit, the directories its
# tmpfiles snippet makes, the maintainer scripts, lintian without errors or
# warnings, and (as root, in a private mount namespace) what purging
# removes and that installing and upgrading start the agent without waiting
# for it. Leaves the host alone. Skips (77) without dpkg-buildpackage,
# debhelper or lintian.
#
#   check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
for tool in dpkg-buildpackage dh dh_installsystemd lintian dpkg-deb readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool missing (scripts/packages.txt)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- build
mkdir "$work/src"
cp -r "$src/debian" "$work/src/"
if ! (cd "$work/src" && AGENT_PREBUILT=$build dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  cat "$work/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
fi
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(telemetry_agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$version" = "$project_version" ] || fail "debian/changelog is at $version, CMakeLists.txt at $project_version"
deb=$(ls "$work"/telemetry-agent_*.deb)
dbgsym=$(ls "$work"/telemetry-agent-dbgsym_*.*deb 2>/dev/null || true)
[ -n "$dbgsym" ] || fail "no telemetry-agent-dbgsym package"

# --- contents: every file with its mode; nothing in /opt, /etc/opt, /var/opt
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sed 's|^\(.\{10\}\) \./|\1 /|' | sort -k2)
expected="-rw-r--r-- /etc/logrotate.d/telemetry-agent
-rw-r--r-- /lib/systemd/system/telemetry-agent.service
-rw-r--r-- /usr/lib/tmpfiles.d/telemetry-agent.conf
-rwxr-xr-x /usr/sbin/telemetry-agent
-rwxr-xr-x /usr/sbin/telemetry-agent-ctl
-rw-r--r-- /usr/share/doc/telemetry-agent/README.md.gz
-rw-r--r-- /usr/share/doc/telemetry-agent/changelog.gz
-rw-r--r-- /usr/share/doc/telemetry-agent/copyright
-rw-r--r-- /usr/share/doc/telemetry-agent/operator.md.gz
-rw-r--r-- /usr/share/doc/telemetry-agent/quickstart.md.gz
-rw-r--r-- /usr/share/lintian/overrides/telemetry-agent
-rw-r--r-- /usr/share/man/man8/telemetry-agent-ctl.8.gz
-rw-r--r-- /usr/share/man/man8/telemetry-agent.8.gz"
if [ "$contents" != "$expected" ]; then
  fail "package contents"
  diff <(echo "$expected") <(echo "$contents") || true
fi
root=$work/root
dpkg-deb -x "$deb" "$root"
# Every document the manual pages point to is in the package, by that name.
for named in $(sed -n 's|.*\(/usr/share/doc/telemetry\\-agent/[a-z.]*[a-z]\).*|\1|p' "$src"/packaging/man/*.8 | sed 's/\\-/-/g'); do
  [ -e "$root$named" ] || fail "a manual page names $named, which the package does not hold"
done
dpkg-deb -e "$deb" "$work/control"

# --- stripped, with the debug symbols in -dbgsym
for bin in telemetry-agent telemetry-agent-ctl; do
  if readelf -S --wide "$root/usr/sbin/$bin" | grep -Eq '\.debug_info|\.symtab'; then
    fail "$bin is not stripped"
  fi
done
if [ -n "$dbgsym" ]; then
  debug_files=$(dpkg-deb -c "$dbgsym" | grep -c '/usr/lib/debug/.build-id/.*\.debug$' || true)
  [ "$debug_files" -eq 2 ] || fail "the -dbgsym package holds $debug_files debug files, not 2"
fi

# --- the unit points at the installed agent
grep -qx 'ExecStart=/usr/sbin/telemetry-agent' "$root/lib/systemd/system/telemetry-agent.service" ||
  fail "unit: ExecStart"

# --- the tmpfiles snippet makes the three directories, 0755, and the
# agent's staging folder and the tool's rescue folder beside the spool, 0700
tmp_root=$work/tmpfiles-root
mkdir "$tmp_root"
if command -v systemd-tmpfiles >/dev/null 2>&1; then
  systemd-tmpfiles --root="$tmp_root" --create "$root/usr/lib/tmpfiles.d/telemetry-agent.conf"
  for d in etc/opt/tamrik/telemetry/config var/opt/tamrik/telemetry/data var/opt/tamrik/log/telemetry; do
    [ "$(stat -c %a "$tmp_root/$d" 2>/dev/null)" = 755 ] || fail "tmpfiles: /$d not made with mode 0755"
  done
  for d in var/opt/tamrik/telemetry/agent-staging var/opt/tamrik/telemetry/rescue; do
    [ "$(stat -c %a "$tmp_root/$d" 2>/dev/null)" = 700 ] || fail "tmpfiles: /$d not made with mode 0700"
  done
fi

# --- maintainer scripts, as debhelper writes them
c=$work/control
grep -q "deb-systemd-helper .*enable 'telemetry-agent.service'" "$c/postinst" || fail "postinst: no enable"
grep -q "systemctl --system daemon-reload" "$c/postinst" || fail "postinst: no daemon-reload"
grep -q "systemd-tmpfiles .*--create telemetry-agent.conf" "$c/postinst" || fail "postinst: no tmpfiles"
grep -q "deb-systemd-invoke stop telemetry-agent.service" "$c/prerm" || fail "prerm: no stop"
# Installing and upgrading never wait for the agent to be ready (discovery
# and registration may take minutes): every start or restart is queued.
grep -q 'systemctl --system --no-block "$action"' "$c/postinst" || fail "postinst: no start"
if grep -v '^[[:space:]]*#' "$c/postinst" | grep -E '(systemctl|deb-systemd-invoke|invoke-rc\.d).* (start|restart|try-restart|\$_dh_action|"\$action")' |
  grep -v -- '--no-block'; then
  fail "postinst: a start that waits for the agent"
fi
grep -q "deb-systemd-helper purge 'telemetry-agent.service'" "$c/postrm" || fail "postrm: no purge"
grep -q "/etc/logrotate.d/telemetry-agent" "$c/conffiles" || fail "logrotate snippet is no conffile"
if grep -Eq 'telemetry/data|telemetry\.json|telemetry/config' "$c/postrm" "$c/prerm" "$c/postinst"; then
  fail "a maintainer script names the spool or the configuration"
fi

# --- lintian
if ! lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1; then
  fail "lintian"
  cat "$work/lintian.out"
fi

# --- the maintainer scripts, run as root in private mount namespaces with
# systemd's commands as stand-ins that record their calls in $work/calls
# (systemctl: the unit is enabled, and running when $work/active says 0).
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  stubs=$work/stubs
  mkdir "$stubs"
  for cmd in deb-systemd-helper deb-systemd-invoke systemd-tmpfiles; do
    printf '#!/bin/sh\necho "%s $*" >> %s/calls\n' "$cmd" "$work" > "$stubs/$cmd"
  done
  cat > "$stubs/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >> $work/calls
case "\$*" in
*is-enabled*) echo enabled ;;
*is-active*) exit \$(cat $work/active) ;;
esac
exit 0
STUB
  chmod 0755 "$stubs"/*
  echo 3 > "$work/active"

  # Purging, where /var/opt, /etc/opt and /run are empty file systems of
  # their own: the log goes, the spool and the GUID stay.
  left=$(PATH="$stubs:$PATH" unshare -m --propagation private sh -c '
    set -e
    for d in /var/opt /etc/opt /run; do mount -t tmpfs tmpfs "$d"; done
    mkdir -p /var/opt/tamrik/log/telemetry /var/opt/tamrik/telemetry/data \
      /etc/opt/tamrik/telemetry/config
    echo line > /var/opt/tamrik/log/telemetry/agent.log
    echo old > /var/opt/tamrik/log/telemetry/agent.log.1
    echo "{}" > /var/opt/tamrik/telemetry/data/waiting.json
    echo "{\"guid\":\"g\"}" > /etc/opt/tamrik/telemetry/config/telemetry.json
    "$1" purge
    find /var/opt /etc/opt | sort
  ' sh "$c/postrm")
  expected_left="/etc/opt
/etc/opt/tamrik
/etc/opt/tamrik/telemetry
/etc/opt/tamrik/telemetry/config
/etc/opt/tamrik/telemetry/config/telemetry.json
/var/opt
/var/opt/tamrik
/var/opt/tamrik/log
/var/opt/tamrik/telemetry
/var/opt/tamrik/telemetry/data
/var/opt/tamrik/telemetry/data/waiting.json"
  if [ "$left" != "$expected_left" ]; then
    fail "after purge"
    diff <(echo "$expected_left") <(echo "$left") || true
  fi
  grep -q "deb-systemd-helper purge telemetry-agent.service" "$work/calls" ||
    fail "purge: no deb-systemd-helper purge"

  # Starting and stopping, where /run holds /run/systemd/system and
  # /usr/sbin only the policy-rc.d asked for (POLICY: none, or its exit
  # status). Prints the calls that start, restart or stop the agent.
  #   run_script POLICY SCRIPT ARGS...
  run_script() {
    : > "$work/calls"
    PATH="$stubs:$PATH" unshare -m --propagation private sh -c '
      set -e
      for d in /run /usr/sbin; do mount -t tmpfs tmpfs "$d"; done
      mkdir -p /run/systemd/system
      if [ "$1" != none ]; then
        printf "#!/bin/sh\nexit %s\n" "$1" > /usr/sbin/policy-rc.d
        chmod 0755 /usr/sbin/policy-rc.d
      fi
      shift
      "$@"
    ' sh "$@" || fail "$* failed"
    grep -E ' (start|restart|stop) ' "$work/calls" || true
  }
  # Installing and upgrading queue the one start or restart: never wait.
  [ "$(run_script none "$c/postinst" configure)" = "systemctl --system --no-block start telemetry-agent.service" ] ||
    fail "installing: not the one start without waiting"
  echo 0 > "$work/active"
  [ "$(run_script none "$c/postinst" configure 1.0.0)" = "systemctl --system --no-block restart telemetry-agent.service" ] ||
    fail "upgrading: not the one restart without waiting"
  [ -z "$(run_script 101 "$c/postinst" configure)" ] || fail "installing: started where policy-rc.d forbids it"
  [ "$(run_script none "$c/prerm" remove)" = "deb-systemd-invoke stop telemetry-agent.service" ] ||
    fail "removing: not stopped"
  [ -z "$(run_script none "$c/prerm" upgrade 1.0.1)" ] || fail "upgrading: stopped by the prerm"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; package: $deb"
  exit 1
fi
echo "package $(basename "$deb") and $(basename "${dbgsym:-none}"): contents, scripts and lintian ok"
