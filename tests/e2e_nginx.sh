#!/usr/bin/env bash
# End to end with real parts: our generator writes the manifest of a release, a real nginx serves it
# over HTTPS on loopback, the real update run (console driver) installs it and starts the launcher.
# Usage: e2e_nginx.sh PROGRAM UPDATE_DRIVER [http2]   (with http2, nginx offers HTTP/2 as well)
set -euo pipefail
program=$(readlink -f "$1")
driver=$(readlink -f "$2")
protocol="HTTP/1.1"
if [ "${3:-}" = http2 ]; then
  export NGINX_HTTP2=1
  protocol="HTTP/2.0"
fi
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

# Compressed manifests, as a publisher is told to serve them.
export NGINX_SERVER_EXTRA="gzip on; gzip_types application/json;"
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
for _ in $(seq 1 300); do [ -f "$work/launch.args" ] && break; sleep 0.1; done
[ -f "$work/launch.args" ] || fail "launcher was not started"
[ "$(cat "$work/launch.cwd")" = "$work" ] || fail "launcher ran in $(cat "$work/launch.cwd")"
manifest_sent=$(grep '"GET /rel/files.json ' "$scratch/nginx/access.log" | head -1 | awk '{print $10}')
[ "$manifest_sent" -lt "$(stat -c %s "$release/files.json")" ] || fail "manifest was not sent compressed"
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
tail -n +"$((requests_before + 1))" "$scratch/nginx/access.log" | grep -q '"GET /rel/files.json HTTP/[0-9.]*" 304 ' \
  || fail "the unchanged manifest was not answered 304"
[ "$(grep -c 'güncel\.$' "$scratch/run.out")" -eq 4 ] || fail "second run did not find the 4 files current"
[ "$(grep -c '^Session: ' "$work/updater.log")" -eq 2 ] || fail "log does not hold two sessions"
for _ in $(seq 1 300); do [ -f "$work/launch.args" ] && break; sleep 0.1; done
[ -f "$work/launch.args" ] || fail "launcher was not started on the second run"

# A transfer cut at half (the run killed, its part cut to exactly half), then a run that asks nginx
# for the rest only.
head -c 100000000 /dev/urandom > "$release/lib/big.bin"
(cd "$release" && "$program" -g --os linux --base-url "$base/" --ignore '*.log' > /dev/null) || fail "generator failed"
half=50000000
part="$work/lib/big.bin.korvane-part"
"$driver" "$base/files.json" "$work" --trust "$TEST_CA" --pause-ms 0 > /dev/null 2>&1 &
pid=$!
# Generous: on a loaded machine the transfer (at the workers' lowered priority) may start late.
for _ in $(seq 1 12000); do
  [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge "$half" ] && break
  sleep 0.01
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ -f "$part" ] && [ -f "$work/lib/big.bin.korvane-resume" ] || fail "the killed run left no part to resume"
truncate -s "$half" "$part"
requests_before=$(wc -l < "$scratch/nginx/access.log")
run_update || fail "resuming run exited non-zero"
cmp -s "$release/lib/big.bin" "$work/lib/big.bin" || fail "resumed file differs from the release"
big_requests=$(tail -n +"$((requests_before + 1))" "$scratch/nginx/access.log" | grep 'GET /rel/lib/big.bin ')
[ "$(echo "$big_requests" | wc -l)" -eq 1 ] || fail "big.bin was requested more than once"
read -r status sent < <(echo "$big_requests" | awk '{print $9, $10}')
[ "$status" = 206 ] && [ "$sent" -eq $((100000000 - half)) ] || fail "resume got status $status with $sent bytes"
grep -q 'Kaldığı yerden devam ediliyor: big.bin (50000000 / 100000000 bayt)' "$work/updater.log" || fail "no resume line in the log"

# A release that changes a few bytes of a 3 MB file, published with patches from the one installed:
# the run fetches the patch only.
previous=$scratch/previous
cp -al "$release" "$previous" # hard links: the changed file below is written anew, not in place
changed="$release/lib/data with space.bin"
cp "$changed" "$scratch/changed.bin"
printf 'a few changed bytes' | dd of="$scratch/changed.bin" bs=1 seek=1000000 conv=notrunc status=none
mv "$scratch/changed.bin" "$changed"
(cd "$release" && "$program" -g --os linux --base-url "$base/" --ignore '*.log' --previous "$previous" \
  > "$scratch/gen.out") || fail "generator with --previous failed"
grep -q '  PATCH lib/data with space.bin  ' "$scratch/gen.out" || fail "generator made no patch: $(cat "$scratch/gen.out")"
requests_before=$(wc -l < "$scratch/nginx/access.log")
run_update || fail "patching run exited non-zero"
cmp -s "$changed" "$work/lib/data with space.bin" || fail "patched file differs from the release"
new_requests=$(tail -n +"$((requests_before + 1))" "$scratch/nginx/access.log")
echo "$new_requests" | grep -q 'GET /rel/patches/[0-9a-f]*-[0-9a-f]*\.zst HTTP/[0-9.]*" 200 ' || fail "no patch fetched: $new_requests"
! echo "$new_requests" | grep -q 'GET /rel/lib/data' || fail "the whole file was fetched as well"
grep -q 'Yama kullanılıyor: data with space.bin (yama [0-9]* bayt, dosya 3000000 bayt)' "$work/updater.log" \
  || fail "no patch line in the log"
! grep -q 'Yama kullanılamadı' "$work/updater.log" || fail "the patch failed"

# Many small files (a release of separate jars): the downloads overlap, on one multiplexed
# connection over HTTP/2 and on a few reused ones over HTTP/1.1.
many=$scratch/www/many
many_work=$scratch/home/many
mkdir -p "$many/java-17-openjdk-amd64/bin" "$many_work"
cp "$release/java-17-openjdk-amd64/bin/java" "$many/java-17-openjdk-amd64/bin/java"
cp "$release/plx.jar" "$many/plx.jar"
for d in $(seq -w 1 20); do
  mkdir -p "$many/lib/m$d"
  for n in $(seq -w 1 15); do head -c 8192 /dev/urandom > "$many/lib/m$d/part$n.jar"; done
done
(cd "$many" && "$program" -g --os linux --base-url "https://127.0.0.1:$NGINX_PORT/many/" > /dev/null) \
  || fail "generator failed on the many-file release"
requests_before=$(wc -l < "$scratch/nginx/access.log")
"$driver" "https://127.0.0.1:$NGINX_PORT/many/files.json" "$many_work" --trust "$TEST_CA" --pause-ms 0 \
  > "$scratch/run.out" 2> "$scratch/run.err" || fail "many-file run exited non-zero"
(cd "$many" && find . -type f ! -name files.json | while read -r f; do
  cmp -s "$f" "$many_work/$f" || echo "$f"
done) > "$scratch/differs"
[ ! -s "$scratch/differs" ] || fail "many-file release differs: $(head -3 "$scratch/differs")"
[ "$(grep -c 'indirildi\.$' "$scratch/run.out")" -eq 302 ] || fail "many-file run did not download 302 files"
many_log=$(tail -n +"$((requests_before + 1))" "$scratch/nginx/access.log" | grep 'GET /many/' | grep -v files.json)
[ "$(echo "$many_log" | wc -l)" -eq 302 ] || fail "many-file run made $(echo "$many_log" | wc -l) requests"
echo "$many_log" | grep -vq "\"GET [^\"]* $protocol\"" && fail "a download did not use $protocol"
# The manifest too: it opens the connection the downloads go on.
connections=$(tail -n +"$((requests_before + 1))" "$scratch/nginx/access.log" | grep 'GET /many/' | awk '{print $NF}' \
  | sort -u | wc -l)
if [ "$protocol" = HTTP/2.0 ]; then
  [ "$connections" -eq 1 ] || fail "HTTP/2 downloads used $connections connections, not one"
else
  [ "$connections" -le 6 ] || fail "HTTP/1.1 downloads used $connections connections, more than six"
fi
[ -z "$(find "$many_work" -name '*.korvane-part' -o -name '*.korvane-resume')" ] || fail "many-file run left bookkeeping"

# The server gone: the installation the last run verified is checked and started.
nginx_stop
rm -f "$work/launch.args"
run_update || fail "run without the server exited non-zero"
grep -q 'Sunucuya ulaşılamadı. Kurulu sürüm doğrulanıp başlatılıyor...' "$scratch/run.out" || fail "no offline status"
[ "$(grep -c 'güncel\.$' "$scratch/run.out")" -eq 5 ] || fail "offline run did not check the 5 files"
for _ in $(seq 1 300); do [ -f "$work/launch.args" ] && break; sleep 0.1; done
[ -f "$work/launch.args" ] || fail "launcher was not started without the server"
echo "e2e_nginx ($protocol): 1 passed, 0 failed"
