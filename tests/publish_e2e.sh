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
source "$here/tests/support/publish_test_setup.sh"

updaters=2
max_runs=300
deadline=$((SECONDS + 240))

loop_pids=()
publish_before_cleanup() {
  touch "$scratch/stop"
  local pid
  for pid in "${loop_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
}

mkdir -p "$scratch/nginx-cache"
export NGINX_HTTP_EXTRA="proxy_cache_path $scratch/nginx-cache levels=1:2 keys_zone=cdn:4m max_size=256m inactive=1h use_temp_path=off;"
# Caches what the store's Cache-Control allows: the objects for a year, files.json never.
cdn_start "proxy_cache cdn; proxy_cache_revalidate on;"

for n in 1 2 3; do make_release "$scratch/rel$n" "plx release $n" "release $n data" 3000000 500000; done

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
