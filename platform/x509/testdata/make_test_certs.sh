#!/bin/sh
# Makes the certificates and keys the TLS tests use, all below $1:
#   ca.pem/ca.key          the test CA (trusted by the tests)
#   ca2.pem/ca2.key        a second CA nobody trusts
#   inter.pem/inter.key    an intermediate CA issued by ca
#   server_name.*          server cert for DNS name "localhost" (ca)
#   server_ip.*            server cert for IP 127.0.0.1 (ca)
#   server_other.*         server cert for DNS name "other.test" (ca)
#   server_ip2.*           server cert for IP 127.0.0.2 only (ca)
#   server_cn_only.*       server cert with CN=localhost and no SAN (ca)
#   server_untrusted.*     server cert for localhost and 127.0.0.1 (ca2)
#   server_inter.*         server cert for localhost issued by inter (leaf only)
#   client.*               client cert CN=agent.example.test, EC P-256 (ca)
#   client_rsa.*           client cert, RSA 2048 (ca), key also as PKCS #1
#   client_ed25519.*       client cert, Ed25519 (ca)
#   client_chain.*         client cert issued by inter; .pem holds leaf + inter
#   client_untrusted.*     client cert issued by ca2
#   multi_cn.pem           cert whose subject has CN=first and CN=last
#   no_cn.pem              cert whose subject has no CN
# Keys are PKCS #8 ("PRIVATE KEY"); *.key.trad hold the same key in the
# traditional form (PKCS #1 for RSA, SEC 1 for EC).
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -f ./*.pem ./*.key ./*.trad ./*.csr ./*.ext ./*.srl stamp

days=3650
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name subject [issuer]
  ec "$1.key"
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n' > "$1.ext"
  if [ $# -eq 2 ]; then
    openssl req -x509 -new -key "$1.key" -subj "$2" -days $days -out "$1.pem" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  else
    openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
      -days $days -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
}

leaf() {  # name subject issuer extensions [keyfile already made]
  [ -f "$1.key" ] || ec "$1.key"
  printf '%s\n' "$4" > "$1.ext"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -days $days -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  openssl pkey -in "$1.key" -traditional -out "$1.key.trad" 2>/dev/null || true
}

server_ext() { printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n%s' "$1"; }
client_ext='basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth,serverAuth'

ca ca "/CN=Agent Test CA"
ca ca2 "/CN=Untrusted Test CA"
ca inter "/CN=Agent Test Intermediate" ca

leaf server_name "/CN=localhost" ca "$(server_ext subjectAltName=DNS:localhost)"
leaf server_ip "/CN=127.0.0.1" ca "$(server_ext subjectAltName=IP:127.0.0.1)"
leaf server_other "/CN=localhost" ca "$(server_ext subjectAltName=DNS:other.test)"
leaf server_ip2 "/CN=127.0.0.1" ca "$(server_ext subjectAltName=IP:127.0.0.2)"
leaf server_cn_only "/CN=localhost" ca "$(server_ext '')"
leaf server_untrusted "/CN=localhost" ca2 "$(server_ext subjectAltName=DNS:localhost,IP:127.0.0.1)"
leaf server_inter "/CN=localhost" inter "$(server_ext subjectAltName=DNS:localhost)"

leaf client "/O=Agent Tests/CN=agent.example.test" ca "$client_ext"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out client_rsa.key 2>/dev/null
leaf client_rsa "/CN=rsa.example.test" ca "$client_ext"
openssl genpkey -algorithm ED25519 -out client_ed25519.key
leaf client_ed25519 "/CN=ed25519.example.test" ca "$client_ext"
leaf client_chain_leaf "/CN=chain.example.test" inter "$client_ext"
cat client_chain_leaf.pem inter.pem > client_chain.pem
cp client_chain_leaf.key client_chain.key
leaf client_untrusted "/CN=untrusted.example.test" ca2 "$client_ext"
leaf multi_cn "/CN=first/O=Agent Tests/CN=last" ca "$client_ext"
leaf no_cn "/O=Agent Tests/OU=No Common Name" ca "$client_ext"

rm -f ./*.csr ./*.ext ./*.srl
touch stamp
