#!/usr/bin/env bash
# End to end with real parts: our generator writes the manifest of a release, a real nginx serves it
# over HTTPS on loopback, the real update run (console driver) installs it and starts the launcher.
# Usage: e2e_nginx.sh PROGRAM UPDATE_BENCH
set -euo pipefail
program=$(readlink -f "$1")
driver=$(readlink -f "$2")
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/lib/nginx.sh"

scratch=$(mktemp -d)
chmod 755 "$scratch" # nginx workers drop root and must read the release
trap 'nginx_stop; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$scratch/run.out" ] && cat "$scratch/run.out" "$scratch/run.err" >&2; exit 1; }

release=$scratch/www/rel
work=$scratch/home/work
mkdir -p "$release/java-17-openjdk-amd64/bin" "$release/lib" "$work"
cat > "$release/java-17-openjdk-amd64/bin/java" <<'STUB'
#!/bin/sh
# Stand-in for the Java launcher: records how it was started.
printf '%s\n' "$@" > "$PWD/launch.args.tmp"
pwd > "$PWD/launch.cwd"
mv "$PWD/launch.args.tmp" "$PWD/launch.args"
STUB
chmod 644 "$release/java-17-openjdk-amd64/bin/java"
printf 'PK plx archive stand-in' > "$release/plx.jar"
head -c 3000000 /dev/urandom > "$release/lib/data with space.bin"
printf 'imza' > "$release/lib/imza-çalış ş.txt"
printf 'scratch' > "$release/notes.log"

serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT/rel"
(cd "$release" && "$program" -g --os linux --base-url "$base/" --ignore '*.log' > "$scratch/gen.out") \
  || fail "generator failed"
grep -q '  SKIP  notes.log' "$scratch/gen.out" || fail "generator did not skip notes.log"

run_update() {
  "$driver" "$base/files.json" "$work" --trust "$TEST_CA" --pause-ms 0 > "$scratch/run.out" 2> "$scratch/run.err"
}
run_update || fail "first run exited non-zero"
for f in plx.jar "lib/data with space.bin" "lib/imza-çalış ş.txt" java-17-openjdk-amd64/bin/java; do
  cmp -s "$release/$f" "$work/$f" || fail "$f differs from the release"
done
[ -x "$work/java-17-openjdk-amd64/bin/java" ] || fail "launcher not made executable"
[ ! -e "$work/notes.log" ] || fail "ignored file was installed"
for _ in $(seq 1 50); do [ -f "$work/launch.args" ] && break; sleep 0.1; done
[ -f "$work/launch.args" ] || fail "launcher was not started"
[ "$(cat "$work/launch.cwd")" = "$work" ] || fail "launcher ran in $(cat "$work/launch.cwd")"
expected_args='--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED
--add-opens=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED
-jar
plx.jar'
[ "$(cat "$work/launch.args")" = "$expected_args" ] || fail "launcher arguments: $(cat "$work/launch.args")"
grep -q '1.000  Güncelleme tamamlandı! Başlatılıyor...' "$scratch/run.out" || fail "no final status"
grep -q '^Session: .*  |  OS: linux$' "$work/updater.log" || fail "no session header"

# Second run: everything is current, only the manifest is fetched.
requests_before=$(wc -l < "$scratch/nginx/access.log")
rm -f "$work/launch.args"
run_update || fail "second run exited non-zero"
requests_after=$(wc -l < "$scratch/nginx/access.log")
[ $((requests_after - requests_before)) -eq 1 ] || fail "second run made $((requests_after - requests_before)) requests"
[ "$(grep -c 'güncel\.$' "$scratch/run.out")" -eq 4 ] || fail "second run did not find the 4 files current"
[ "$(grep -c '^Session: ' "$work/updater.log")" -eq 2 ] || fail "log does not hold two sessions"
for _ in $(seq 1 50); do [ -f "$work/launch.args" ] && break; sleep 0.1; done
[ -f "$work/launch.args" ] || fail "launcher was not started on the second run"
echo "e2e_nginx: 1 passed, 0 failed"
