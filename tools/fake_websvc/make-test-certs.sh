#!/usr/bin/env bash
# make-test-certs.sh DIR: certificates for tests, made fresh each run.
#   ca.pem                         test CA
#   server.pem / server.key        for 127.0.0.1 and localhost, signed by the test CA
#   wrong-name.pem / wrong-name.key for wrong.invalid only, signed by the test CA
#   other-ca.pem                   a CA nobody trusts
#   other-server.pem / .key        for 127.0.0.1 and localhost, signed by that CA
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}
leaf() {  # name ca san
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=farbridge test server" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "farbridge test CA"
ca other-ca "untrusted test CA"
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf wrong-name ca "DNS:wrong.invalid"
leaf other-server other-ca "IP:127.0.0.1,DNS:localhost"
chmod 644 ./*.pem
