#!/usr/bin/env bash
# Lays out a world for the agent below ROOT: the agent's fixed directories
# (etc/opt/tamrik, opt/tamrik, var/opt/tamrik, etc/ssl/servercerts), test
# certificates, a directory server configuration and data, a credential
# tool, and a private /etc/hosts. Run start_world.sh inside the sandbox
# afterwards to start the directory and the telemetry server.
#
#   make_world.sh ROOT [--no-telemetry-server-info]
#
# Names: the server is SRV1, reached as SRV1 (its certificate's common name, and so the name
# the directory's certificate must carry, is agent.sandbox.test); the
# directory answers on 127.0.0.1 as agent.sandbox.test; the telemetry server
# object cn=TRQ1,o=acme has networkAddress 13#ldap://127.0.0.1:389, so the
# agent registers with https://127.0.0.1:19000.
set -euo pipefail
root=$1
mode=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$root"
root=$(cd "$root" && pwd)
w=$root/world
mkdir -p "$w/certs" "$w/run" "$root/etc/opt/tamrik/telemetry/config" "$root/etc/opt/tamrik/coreagent" \
  "$root/etc/opt/tamrik/Dolvane/conf" "$root/etc/opt/tamrik/certs" "$root/opt/tamrik/proxymgmt/bin" \
  "$root/var/opt/tamrik/telemetry/data" "$root/var/opt/tamrik/log/telemetry" "$root/etc/ssl/servercerts"
# The tool's rescue folders: the package's (root's alone) and the system's.
mkdir -p "$root/var/opt/tamrik/telemetry/rescue" "$root/var/tmp"
chmod 0700 "$root/var/opt/tamrik/telemetry/rescue"
chmod 1777 "$root/var/tmp"

# --- certificates: one test CA; the server's own certificate (also the
# directory's: the directory runs on this server under the same name); the
# telemetry server's, for 127.0.0.1.
c=$w/certs
openssl_quiet() { openssl "$@" 2>/dev/null; }
openssl_quiet req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Sandbox Test CA" \
  -keyout "$c/ca.key" -out "$c/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {  # name subject san
  openssl_quiet req -newkey rsa:2048 -nodes -subj "$2" -keyout "$c/$1.key" -out "$c/$1.csr"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$3" > "$c/$1.ext"
  openssl_quiet x509 -req -in "$c/$1.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
    -days 30 -out "$c/$1.pem" -extfile "$c/$1.ext"
}
issue server "/O=acme/CN=agent.sandbox.test" "DNS:agent.sandbox.test"
issue telemetry "/CN=telemetry.sandbox.test" "IP:127.0.0.1,DNS:telemetry.sandbox.test"
cp "$c/ca.pem" "$root/etc/opt/tamrik/certs/sandbox-ca.pem"
cp "$c/server.pem" "$root/etc/ssl/servercerts/servercert.pem"
cp "$c/server.key" "$root/etc/ssl/servercerts/serverkey.pem"

# --- the agent's own files.
printf '{\n "opt-in": "no",\n "guid": ""\n}' > "$root/etc/opt/tamrik/telemetry/config/telemetry.json"
printf '{"Asi":{"agtport":"8000"}}' > "$root/etc/opt/tamrik/coreagent/.configipc.conf"
printf 'mhx.server-name=SRV1\nmhx.server-context=OU=servers.O=acme\nbase.tree-name=ACME-TREE\n' \
  > "$root/etc/opt/tamrik/Dolvane/conf/mhx.conf"
cat > "$root/opt/tamrik/proxymgmt/bin/cp_retrieve_proxy_cred" <<'TOOL'
#!/bin/sh
case "$1" in
  username) echo "cn=admin,o=acme" ;;
  password) echo "sandbox-secret" ;;
  *) exit 2 ;;
esac
TOOL
chmod 0755 "$root/opt/tamrik/proxymgmt/bin/cp_retrieve_proxy_cred"
printf '127.0.0.1 localhost SRV1 agent.sandbox.test telemetry.sandbox.test\n::1 localhost\n' > "$w/hosts"

# --- the directory: configuration and data.
cat > "$w/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include $here/telemetry.schema
pidfile $w/run/slapd.pid
argsfile $w/run/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
TLSCACertificateFile $c/ca.pem
TLSCertificateFile $c/server.pem
TLSCertificateKeyFile $c/server.key
database mdb
maxsize 16777216
suffix "o=acme"
rootdn "cn=admin,o=acme"
rootpw sandbox-secret
directory $w/db
CONF
info_on_ou="telemetry-server-info: cn=TRQ1,o=acme"
[ "$mode" = "--no-telemetry-server-info" ] && info_on_ou=""
cat > "$w/data.ldif" <<LDIF
dn: o=acme
objectClass: organization
objectClass: telemetryContainer
o: acme

dn: ou=servers,o=acme
objectClass: organizationalUnit
objectClass: telemetryContainer
ou: servers
$info_on_ou

dn: cn=SRV1,ou=servers,o=acme
objectClass: telemetryManagedServer
cn: SRV1

dn: cn=TRQ1,o=acme
objectClass: TRQServer
cn: TRQ1
networkAddress: 9#10.9.9.9
networkAddress: 13#ldap://127.0.0.1:389
LDIF
sed -i '/^$/N;/^\n$/D' "$w/data.ldif"
rm -rf "$w/db" && mkdir -p "$w/db"
slapadd -f "$w/slapd.conf" -l "$w/data.ldif" >/dev/null 2>&1 || { slapadd -f "$w/slapd.conf" -l "$w/data.ldif"; exit 1; }
echo "$root"
