#!/usr/bin/env bash
# A release of very many small files, served by nginx on loopback over HTTP/2:
#   ENTRIES (100,000) files of 64 bytes in 1000 folders, listed folder by folder as the generator
#   lists them: a ~15.8 MiB compact manifest, just under the 16 MiB cap.
# Measures the first install into an empty work directory (wall time, peak RSS) and the
# all-current run that follows (wall time, peak RSS, median of RUNS). Goals: peak <= 120 MB,
# all-current <= 5 s.
# Usage: bench/scale.sh [BUILD_DIR] [RUNS] [ENTRIES]
#   SCALE_WRAP="heaptrack -o /tmp/x" (or "perf record -g -o /tmp/x.data") runs the driver under a
#   profiler, then the figures are the profiler's, not ours.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-3}
entries=${3:-100000}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
release=$scratch/www
bench_application "$release"

export NGINX_HTTP2=1
serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT"

many_files_release "$release" "$base" "$entries"
echo "release: $((entries + 2)) files, manifest $(stat -c %s "$release/files.json") bytes; load $(cut -d' ' -f1-3 /proc/loadavg)"

run_driver() { # $1: file for the peak RSS in KiB
  /usr/bin/time -f '%M' -o "$1" ${SCALE_WRAP:-} "$driver" "$base/files.json" "$scratch/work" --trust "$TEST_CA" --pause-ms 0 > /dev/null
}

rm -rf "$scratch/work"
start=$(now)
run_driver "$scratch/rss-install"
install=$(echo "$(now) - $start" | bc -l)
[ "$(find "$scratch/work" -name "f*" -path "*/d*" | wc -l)" -eq "$entries" ] || { echo "install incomplete" >&2; exit 1; }
printf 'first install: %.2f s, peak RSS %d MB\n' "$install" "$(($(cat "$scratch/rss-install") / 1024))"

current=(); rss=()
for _ in $(seq 1 "$runs"); do
  start=$(now)
  run_driver "$scratch/rss-current"
  current+=("$(echo "$(now) - $start" | bc -l)")
  rss+=("$(cat "$scratch/rss-current")")
done
c=$(printf '%s\n' "${current[@]}" | median)
peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)
printf 'all-current runs: %s s\n' "$(printf '%.2f ' "${current[@]}")"
printf 'all-current median: %.2f s (goal <= 5), peak RSS %d MB (goal <= 120)\n' "$c" "$((peak / 1024))"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
