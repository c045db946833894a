#!/usr/bin/env bash
# Makes the test PKI in the given directory: a CA and a server certificate it
# signed; an untrusted CA and a server certificate of its own; client files
# (certificate, then key) with a plain key, a traditional-PEM encrypted key and
# a PKCS#8 encrypted key; and a server certificate with a very long description.
set -euo pipefail
dir=${1:?usage: make-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
rm -f ./*.pem ./*.key ./*.csr ./*.srl ./*.ext
PASS=${TW_TEST_KEY_PASSWORD:-s3cret-pass}

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name issuer subject extfile-text
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
}

ca ca "/CN=twui test CA"
ca untrusted-ca "/CN=untrusted test CA"
leaf server ca "/CN=simhub" "subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf untrusted-server untrusted-ca "/CN=simhub" "subjectAltName=IP:127.0.0.1,DNS:localhost"

sans="subjectAltName=IP:127.0.0.1"
for i in $(seq 1 60); do sans="$sans,DNS:host-$i.long-name.example.test"; done
leaf long-server ca "/CN=simhub long" "$sans"

leaf client ca "/CN=twui test client" "extendedKeyUsage=clientAuth"
cat client.pem client.key > client-plain.pem
openssl pkey -in client.key -traditional -aes128 -passout "pass:$PASS" -out client-trad.key
cat client.pem client-trad.key > client-encrypted.pem
openssl pkey -in client.key -aes128 -passout "pass:$PASS" -out client-pkcs8.key
cat client.pem client-pkcs8.key > client-pkcs8.pem
echo "$PASS" > key-password.txt
echo "PKI ready in $dir"
