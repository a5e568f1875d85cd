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
runs=${2:-3}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
[ -x "$program" ] || program=$here/build/debug/host/korvane-updater # the generator only writes the manifest
relay_pid=""
trap '[ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null; nginx_stop; rm -rf "$scratch"' EXIT

release=$scratch/www/rel
for d in $(seq -w 1 30); do
  mkdir -p "$release/lib/group$d"
  for n in $(seq -w 1 20); do head -c 8192 /dev/urandom > "$release/lib/group$d/library$n.jar"; done
done
bench_application "$release"

export NGINX_HTTP2=1
serve_over_test_tls "$scratch/www" "$scratch"
python3 "$here/bench/latency_relay.py" "$NGINX_PORT" ${RELAY_DELAY_MS:-20} "$scratch/relay.port" &
relay_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/relay.port" ] && break; sleep 0.05; done
relay_port=$(cat "$scratch/relay.port")
base="https://127.0.0.1:$relay_port/rel"
bench_manifest "$release" "$base"
files=$(manifest_entries "$release/files.json")
echo "release: $files files behind a relay of 20 ms each way"

curl_config "$release/files.json" "$scratch/curl" > "$scratch/curl.cfg"

ours=(); anchor=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$scratch/work" "$scratch/curl" && mkdir -p "$scratch/curl"
  start=$(now)
  drive "$base/files.json" "$scratch/work"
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
