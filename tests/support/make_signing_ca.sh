#!/usr/bin/env bash
# Makes the certificates that tests and the demo sign executable images with, in DIR:
#   ca.pem           a root CA to trust (point SSL_CERT_FILE at it)
#   signer.pem/.key  a code-signing certificate issued by that CA
#   plain.pem/.key   a certificate of that CA without code-signing usage
#   unlimited.pem/.key  a certificate of that CA with no extended key usage at all
#   rogue-ca.pem, rogue.pem/.key  a code-signing certificate of a CA nobody trusts
#   chained.pem/.key, chained-chain.pem  a code-signing certificate under an intermediate CA
#                    whose usage includes code signing (the chain file holds both)
#   narrowed.pem/.key, narrowed-chain.pem  the same under an intermediate CA limited to TLS
#                    server use
#   server.pem/.key  a TLS server certificate of the CA for localhost and 127.0.0.1
#   elsewhere.pem/.key  a TLS server certificate of the CA for other.example only
#   rogue-server.pem/.key  a TLS server certificate for localhost of the CA nobody trusts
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
[mid_code_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = codeSigning
[mid_tls_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
[server_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[elsewhere_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[plain_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
[unlimited_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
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
make_leaf unlimited ca "/CN=Tarvik Test Unlimited" unlimited
make_ca rogue-ca "/CN=Unknown Root"
make_leaf rogue rogue-ca "/CN=Unknown Publisher" codesign
make_leaf mid-code ca "/CN=Tarvik Test Code Authority" mid_code
make_leaf chained mid-code "/CN=Tarvik Chained Publisher" codesign
cat chained.pem mid-code.pem > chained-chain.pem
make_leaf mid-tls ca "/CN=Tarvik Test Server Authority" mid_tls
make_leaf narrowed mid-tls "/CN=Tarvik Narrowed Publisher" codesign
cat narrowed.pem mid-tls.pem > narrowed-chain.pem
make_leaf server ca "/CN=localhost" server
make_leaf elsewhere ca "/CN=other.example" elsewhere
make_leaf rogue-server rogue-ca "/CN=localhost" server
