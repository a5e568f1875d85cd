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
# Several keys, separated by ';' as in the cache setting, with a threshold.
openssl genpkey -algorithm ed25519 -out second.pem 2>/dev/null
openssl pkey -in second.pem -pubout -out second.pub.pem
body2=$(grep -v -- ----- second.pub.pem)
cat > root.cmake <<CMAKE
include("$module")
korvane_read_manifest_root("\${KEYS}" "\${THRESHOLD}" pem)
file(WRITE "\${OUT}" "\${pem}")
CMAKE
root() { cmake -DKEYS="$1" -DTHRESHOLD="$2" -DOUT="$work/out" -P root.cmake > "$work/log" 2>&1; }
root "$work/ed.pub.pem;$work/second.pub.pem" 2 || fail "two keys refused: $(cat log)"
[ "$(cat out)" = "$expected-----BEGIN PUBLIC KEY-----\\n$body2\\n-----END PUBLIC KEY-----\\n" ] \
  || fail "two keys gave '$(cat out)'"
root "$work/ed.pub.pem" 1 || fail "one key refused: $(cat log)"
[ "$(cat out)" = "$expected" ] || fail "one key gave '$(cat out)'"
root "" 1 || fail "no key with the default threshold must configure"
root "ed.pub.pem;second.pub.pem" 1 || fail "relative paths refused: $(cat log)"
while IFS='|' read -r keys threshold message; do
  if root "$keys" "$threshold"; then fail "'$keys' with threshold $threshold accepted"; fi
  tr -s " \n" "  " < log | grep -q "$message" || fail "'$keys' $threshold: message lacks '$message': $(cat log)"
done <<CASES
$work/ed.pub.pem;$work/second.pub.pem|3|3 signatures can never be met by 2 key(s)
$work/ed.pub.pem|0|is not a whole number of 1 or more
$work/ed.pub.pem|two|is not a whole number of 1 or more
$work/ed.pub.pem;$work/crlf.pub.pem|1|holds the same key as an earlier file
$work/ed.pub.pem;$work/rsa.pub.pem|1|is not an Ed25519 public key
CASES
echo "manifest_key_cmake: passed"
