#!/usr/bin/env bash
# The configure-time check of KORVANE_MANIFEST_PUBLIC_KEY, run in CMake's script mode: only one
# Ed25519 public key passes, and only its public block reaches the program.
set -euo pipefail
module=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

openssl genpkey -algorithm ed25519 -out ed.pem 2>/dev/null
openssl pkey -in ed.pem -pubout -out ed.pub.pem
openssl genpkey -algorithm ed448 -out ed448.pem 2>/dev/null
openssl pkey -in ed448.pem -pubout -out ed448.pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null
openssl pkey -in rsa.pem -pubout -out rsa.pub.pem
sed 's/$/\r/' ed.pub.pem > crlf.pub.pem
{ echo "# comment before the key"; cat ed.pub.pem; echo "trailing words"; } > commented.pub.pem
cat ed.pub.pem ed.pem > with-private.pem
cat ed.pub.pem ed.pub.pem > two.pub.pem
body=$(grep -v -- ----- ed.pub.pem)
sed "s#$body#${body:0:59}#" ed.pub.pem > short.pub.pem
mkdir dir.pem

cat > check.cmake <<CMAKE
include("$module")
korvane_read_manifest_public_key("\${KEY}" pem)
file(WRITE "\${OUT}" "\${pem}")
CMAKE
run() { cmake -DKEY="$1" -DOUT="$work/out" -P check.cmake > "$work/log" 2>&1; }

expected="-----BEGIN PUBLIC KEY-----\\n$body\\n-----END PUBLIC KEY-----\\n"
for ok in ed.pub.pem crlf.pub.pem commented.pub.pem; do
  run "$work/$ok" || fail "$ok refused: $(cat log)"
  [ "$(cat out)" = "$expected" ] || fail "$ok gave '$(cat out)'"
done
run "" || fail "an empty setting must configure"
[ ! -s out ] || fail "an empty setting must give an empty key"

while IFS='|' read -r file message; do
  if run "$work/$file"; then fail "$file accepted"; fi
  tr -s " \n" "  " < log | grep -q "$message" || fail "$file: message lacks '$message': $(cat log)"
done <<'CASES'
missing.pem|does not exist
dir.pem|does not exist
ed.pem|holds a private key
with-private.pem|holds a private key
ed448.pub.pem|is not an Ed25519 public key
rsa.pub.pem|is not an Ed25519 public key
short.pub.pem|is not an Ed25519 public key
two.pub.pem|exactly one PEM public key
CASES
echo "manifest_key_cmake: passed"
