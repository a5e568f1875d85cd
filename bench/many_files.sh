#!/usr/bin/env bash
# First install of a release of many small files behind a far-away link, against curl fetching the
# same addresses in parallel over HTTP/2:
#   600 files of 8 KB in 30 folders (a Java application shipping its libraries as separate jars),
#   nginx on loopback offering HTTP/2, reached through a relay that holds every chunk 20 ms in each
#   direction (40 ms round trip). Ours: the console driver of the update run into an empty work
#   directory; curl's: `curl --parallel --http2` over the same addresses. Goal: ours <= 1.5 x curl.
# Usage: bench/many_files.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${1:-$here/build/release}")
runs=${2:-3}
program=$build/host/korvane-updater
driver=$build/tests/support/korvane-update-driver
source "$here/scripts/lib/nginx.sh"
source "$here/bench/lib.sh"
require_built "$driver"
[ -x "$program" ] || program=$here/build/debug/host/korvane-updater # the generator only writes the manifest

bench_scratch
scratch=$BENCH_SCRATCH
relay_pid=""
trap '[ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null; nginx_stop; rm -rf "$scratch"' EXIT

release=$scratch/www/rel
mkdir -p "$release/java-17-openjdk-amd64/bin"
for d in $(seq -w 1 30); do
  mkdir -p "$release/lib/group$d"
  for n in $(seq -w 1 20); do head -c 8192 /dev/urandom > "$release/lib/group$d/library$n.jar"; done
done
printf '#!/bin/sh\nexit 0\n' > "$release/java-17-openjdk-amd64/bin/java"
printf 'jar' > "$release/plx.jar"

export NGINX_HTTP2=1
serve_over_test_tls "$scratch/www" "$scratch"
python3 "$here/bench/latency_relay.py" "$NGINX_PORT" ${RELAY_DELAY_MS:-20} "$scratch/relay.port" &
relay_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/relay.port" ] && break; sleep 0.05; done
relay_port=$(cat "$scratch/relay.port")
base="https://127.0.0.1:$relay_port/rel"
(cd "$release" && "$program" -g --os linux --base-url "$base" > /dev/null)
files=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["osFileList"][0]["fileList"]))' "$release/files.json")
echo "release: $files files behind a relay of 20 ms each way"

python3 - "$release/files.json" "$scratch/curl" > "$scratch/curl.cfg" <<'PY'
import json, sys, urllib.parse
entries = json.load(open(sys.argv[1]))["osFileList"][0]["fileList"]
for i, e in enumerate(entries):
    print('url = "%s"' % urllib.parse.quote(e["url"], safe=":/"))
    print('output = "%s/%d"' % (sys.argv[2], i))
PY

now() { date +%s.%N; }
ours=(); anchor=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$scratch/work" "$scratch/curl" && mkdir -p "$scratch/curl"
  start=$(now)
  "$driver" "$base/files.json" "$scratch/work" --trust "$TEST_CA" --pause-ms 0 > /dev/null
  ours+=("$(echo "$(now) - $start" | bc -l)")
  [ "$(find "$scratch/work" -name "*.jar" | wc -l)" -eq 601 ] || { echo "install incomplete" >&2; exit 1; }

  start=$(now)
  curl -s --parallel --http2 --cacert "$TEST_CA" -K "$scratch/curl.cfg"
  anchor+=("$(echo "$(now) - $start" | bc -l)")
  [ "$(find "$scratch/curl" -type f | wc -l)" -eq "$files" ] || { echo "curl incomplete" >&2; exit 1; }
done

o=$(printf '%s\n' "${ours[@]}" | median); a=$(printf '%s\n' "${anchor[@]}" | median)
printf 'first install median: %.3f s (curl --parallel --http2: %.3f s)\n' "$o" "$a"
printf 'first install: ratio %.2f (goal <= 1.5)\n' "$(echo "$o / $a" | bc -l)"
