#!/usr/bin/env bash
# Makes the certificates that tests and the demo sign executable images with, in DIR:
#   ca.pem           a root CA to trust (point SSL_CERT_FILE at it)
#   signer.pem/.key  a code-signing certificate issued by that CA
#   plain.pem/.key   a certificate of that CA without code-signing usage
#   rogue-ca.pem, rogue.pem/.key  a code-signing certificate of a CA nobody trusts
# Usage: make_signing_ca.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[root_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[codesign_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[plain_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
CNF

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "$2" -extensions root_ext -config ext.cnf 2>/dev/null
}
make_leaf() {  # name ca subject extensions
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$3" \
    -config ext.cnf 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 30 -extfile ext.cnf -extensions "$4_ext" 2>/dev/null
  rm -f "$1.csr"
}

make_ca ca "/CN=Tarvik Test Root"
make_leaf signer ca "/CN=Tarvik Test Publisher" codesign
make_leaf plain ca "/CN=Tarvik Test Mail" plain
make_ca rogue-ca "/CN=Unknown Root"
make_leaf rogue rogue-ca "/CN=Unknown Publisher" codesign
