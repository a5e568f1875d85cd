#!/usr/bin/env bash
# Releases 1, 2 and 3 published to an S3 store (with pruning) while updaters keep updating through
# nginx as a caching HTTPS front (a CDN stand-in): no run may fail, and every run must end with one
# whole release installed. Bounded: at most 300 runs per updater and 240 s in all.
# Usage: publish_e2e.sh PROGRAM UPDATE_DRIVER
# The updaters check the signature file (several lines while a publish is under way) against the test
# key; KORVANE_E2E_SIGNED=0 runs them unsigned.
set -euo pipefail
program=$(readlink -f "$1")
driver=$(readlink -f "$2")
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/lib/nginx.sh"
source "$here/tests/support/s3_test_store.sh"

updaters=2
max_runs=300
deadline=$((SECONDS + 240))

scratch=$(mktemp -d)
chmod 755 "$scratch"
loop_pids=()
cleanup() {
  touch "$scratch/stop"
  local pid
  for pid in "${loop_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  nginx_stop
  s3_store_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch"/out "$scratch"/err; do [ -f "$f" ] && sed 's/^/  | /' "$f" >&2; done
  exit 1
}

unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export QT_QPA_PLATFORM=offscreen
bucket=korvane-rel
s3_store_start "$scratch" "$bucket"

bash "$here/tests/support/make-test-pki.sh" "$scratch/pki" > /dev/null
mkdir -p "$scratch/nginx-cache"
export NGINX_HTTP_EXTRA="proxy_cache_path $scratch/nginx-cache levels=1:2 keys_zone=cdn:4m max_size=256m inactive=1h use_temp_path=off;"
# Caches what the store's Cache-Control allows: the objects for a year, files.json never.
export NGINX_SERVER_EXTRA="location /app/ { proxy_pass http://127.0.0.1:$S3_PORT/$bucket/app/; proxy_cache cdn; proxy_cache_revalidate on; }"
nginx_start "$scratch/www" "$scratch/pki/server.pem" "$scratch/pki/server.key" "$scratch/nginx"
base=https://127.0.0.1:$NGINX_PORT/app

bash "$here/tests/support/make-test-signing-keys.sh" "$scratch/keys" > /dev/null
make_release() { # DIR N
  mkdir -p "$1/lib" "$1/java-17-openjdk-amd64/bin"
  printf 'plx release %s' "$2" > "$1/plx.jar"
  head -c 3000000 < <(yes "release $2 data") > "$1/lib/a.bin"
  head -c 500000 < <(yes common) > "$1/lib/common.bin"
  printf '#!/bin/sh\nexit 0\n' > "$1/java-17-openjdk-amd64/bin/java"
  (cd "$1" && "$program" -g --os linux --base-url "$base" --layout by-digest --sign-key "$scratch/keys/signer.pem" \
    > /dev/null) || fail "generator failed for $1"
}
for n in 1 2 3; do make_release "$scratch/rel$n" "$n"; done

publish() { # DIR OPTIONS...
  AWS_ACCESS_KEY_ID=$ACCESS_KEY AWS_SECRET_ACCESS_KEY=$SECRET_KEY "$program" --publish "$1" \
    --to "s3://$bucket/app" --endpoint "$ENDPOINT" --region "$S3_REGION" "${@:2}" > "$scratch/out" 2> "$scratch/err" \
    || fail "publishing $1"
}

# Which release a work directory holds as a whole; "mixed" otherwise.
installed_release() {
  local n f whole
  for n in 1 2 3; do
    whole=1
    for f in plx.jar lib/a.bin lib/common.bin java-17-openjdk-amd64/bin/java; do
      cmp -s "$scratch/rel$n/$f" "$1/$f" || { whole=0; break; }
    done
    [ "$whole" = 1 ] && { echo "$n"; return; }
  done
  echo mixed
}

key_option=()
if [ "${KORVANE_E2E_SIGNED:-1}" = 1 ]; then key_option=(--manifest-key "$scratch/keys/signer.pub.pem"); fi

updater_loop() { # ID: runs until told to stop; one line per run in runs.ID: STATUS RELEASE
  local id=$1 work=$scratch/work$1 i status
  for i in $(seq 1 "$max_runs"); do
    [ -e "$scratch/stop" ] || [ "$SECONDS" -ge "$deadline" ] && break
    status=0
    "$driver" "$base/files.json" "$work" --trust "$scratch/pki/ca.pem" --pause-ms 0 "${key_option[@]}" \
      > "$scratch/run$id.out" 2> "$scratch/run$id.err" || status=$?
    echo "$status $(installed_release "$work")" >> "$scratch/runs.$id"
    [ "$status" = 0 ] || cp "$scratch/run$id.out" "$scratch/failed$id.$i.out"
  done
}

# runs_since ID LINE: runs of updater ID recorded after its first LINE lines
runs_since() { touch "$scratch/runs.$1"; tail -n +"$(($2 + 1))" "$scratch/runs.$1" | wc -l; }
run_count() { touch "$scratch/runs.$1"; wc -l < "$scratch/runs.$1"; }
# Every updater finished two runs that began after this point: none still holds an older manifest.
wait_for_fresh_runs() {
  local id marks=()
  for id in $(seq 1 "$updaters"); do marks[id]=$(run_count "$id"); done
  for id in $(seq 1 "$updaters"); do
    while [ "$(runs_since "$id" "${marks[id]}")" -lt 2 ]; do
      [ "$SECONDS" -lt "$deadline" ] || fail "updater $id made no progress"
      sleep 0.2
    done
  done
}

publish "$scratch/rel1" --keep 2 --grace 0
for id in $(seq 1 "$updaters"); do
  updater_loop "$id" &
  loop_pids+=($!)
done
wait_for_fresh_runs
publish "$scratch/rel2" --keep 2 --grace 0
wait_for_fresh_runs
# Release 1's own objects go now, while the updaters keep running.
publish "$scratch/rel3" --keep 2 --grace 0
grep -q '  Pruned   : 2 object(s)' "$scratch/out" || fail "release 1's objects were not pruned"
wait_for_fresh_runs
touch "$scratch/stop"
for pid in "${loop_pids[@]}"; do wait "$pid"; done
loop_pids=()

total=0
for id in $(seq 1 "$updaters"); do
  runs=$scratch/runs.$id
  total=$((total + $(wc -l < "$runs")))
  ! grep -qv '^0 ' "$runs" || fail "updater $id had failed runs: $(grep -v '^0 ' "$runs" | sort | uniq -c | tr '\n' ';') $(cat "$scratch"/failed"$id".*.out 2> /dev/null | tail -5)"
  ! grep -q ' mixed$' "$runs" || fail "updater $id ended a run with a mix of releases"
  [ "$(tail -1 "$runs")" = "0 3" ] || fail "updater $id did not end on release 3"
  grep -q '^0 1$' "$runs" || fail "updater $id never installed release 1"
done
# The objects were served from the cache too: nginx kept them.
[ "$(find "$scratch/nginx-cache" -type f | wc -l)" -gt 0 ] || fail "nginx cached nothing"
echo "publish_e2e: $total runs by $updaters updaters, none failed"
