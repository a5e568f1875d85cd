#!/usr/bin/env bash
# Manifest signing keys for the tests, made with the openssl command:
#   signer.pem / signer.pub.pem    the Ed25519 pair that signs test manifests
#   other.pem / other.pub.pem      another Ed25519 pair (a wrong key, or a second signer)
#   third.pem, fourth.pem (+ .pub) more Ed25519 pairs, for rotated roots
#   ed448.pem / ed448.pub.pem      Edwards curve, but not Ed25519
#   ec.pem / ec.pub.pem            P-256
#   encrypted.pem                  the signer's key behind a passphrase
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -f signer.pem ] && [ -f encrypted.pem ] && [ -f fourth.pem ] && exit 0
pair() {
  openssl genpkey "${@:2}" -out "$1.pem" 2>/dev/null
  openssl pkey -in "$1.pem" -pubout -out "$1.pub.pem"
}
pair signer -algorithm ed25519
pair other -algorithm ed25519
pair third -algorithm ed25519
pair fourth -algorithm ed25519
pair ed448 -algorithm ed448
pair ec -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1
openssl pkey -in signer.pem -aes256 -passout pass:korvane -out encrypted.pem
