#!/usr/bin/env bash
# Test PKI for the loopback HTTPS servers, made with the openssl command:
#   ca.pem            test CA (trusted by the tests)
#   server.pem/.key   127.0.0.1 and localhost, signed by the CA
#   expired.pem/.key  same names, validity ended in 2020
#   otherhost.pem/.key  signed by the CA for another host name only
#   selfsigned.pem/.key  127.0.0.1 and localhost, signed by itself
#   ca.der            the CA in DER form
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -f ca.pem ] && [ -f selfsigned.pem ] && [ -f ca.der ] && exit 0
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -subj "/CN=Korvane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl x509 -in ca.pem -outform DER -out ca.der

loopback="subjectAltName=IP:127.0.0.1,DNS:localhost"
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$loopback" > loopback.ext
printf 'subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > other.ext

key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=127.0.0.1"
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile loopback.ext 2>/dev/null

key otherhost.key
openssl req -new -key otherhost.key -out otherhost.csr -subj "/CN=other.example"
openssl x509 -req -in otherhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out otherhost.pem -days 3650 \
  -extfile other.ext 2>/dev/null

# An expired certificate needs a validity in the past: "openssl ca" takes explicit dates.
key expired.key
openssl req -new -key expired.key -out expired.csr -subj "/CN=127.0.0.1"
mkdir -p ca-db && : > ca-db/index.txt && echo 1000 > ca-db/serial
cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = $PWD/ca-db/index.txt
serial = $PWD/ca-db/serial
new_certs_dir = $PWD/ca-db
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
[leaf]
$loopback
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
openssl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extensions leaf -notext 2>/dev/null

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -days 3650 -subj "/CN=127.0.0.1" \
  -addext "$loopback"
rm -f ./*.csr
