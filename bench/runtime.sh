#!/usr/bin/env bash
# The all-current run over a real Java runtime: the installed JDK zipped with its links (-y), served by
# nginx on loopback HTTPS, installed once, then checked again RUNS times (the archive's digest and
# every unpacked member), then after every member was touched (hashed once, then fast again).
# Anchor: openssl dgst -sha256 over the archive alone.
# Usage: bench/runtime.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-5}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
require_built "$program"
release=$scratch/www/rel
bench_jdk_zip "$release"
printf 'jar' > "$release/plx.jar"

serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT/rel"
bench_manifest "$release" "$base"
echo "runtime: $(du -sm "$release/jdk.zip" | cut -f1) MB zipped, $(find "/usr/lib/jvm/$runtime/" -type f | wc -l) files," \
  "$(find "/usr/lib/jvm/$runtime/" -type l | wc -l) links"

drive "$base/files.json" "$scratch/work"
"$scratch/work/$runtime/bin/java" -version 2> /dev/null || { echo "the installed runtime does not start" >&2; exit 1; }

unpacks=$(grep -c 'Açılıyor: jdk.zip' "$scratch/work/updater.log")

ours=(); anchor=()
for _ in $(seq 1 "$runs"); do
  start=$(now)
  drive "$base/files.json" "$scratch/work"
  ours+=("$(echo "$(now) - $start" | bc -l)")
  if [ "$(grep -c 'Açılıyor: jdk.zip' "$scratch/work/updater.log")" != "$unpacks" ]; then
    echo "an all-current run unpacked again" >&2
    exit 1
  fi
  start=$(now)
  openssl dgst -sha256 "$release/jdk.zip" > /dev/null
  anchor+=("$(echo "$(now) - $start" | bc -l)")
done
# Every member's times changed (a work directory restored from a backup): the members are hashed.
find "$scratch/work/$runtime" -type f -exec touch {} +
start=$(now)
drive "$base/files.json" "$scratch/work"
touched=$(echo "$(now) - $start" | bc -l)
start=$(now)
drive "$base/files.json" "$scratch/work"
after_touched=$(echo "$(now) - $start" | bc -l)
printf 'all-current median: %.3f s (openssl over the archive: %.3f s)\n' \
  "$(printf '%s\n' "${ours[@]}" | median)" "$(printf '%s\n' "${anchor[@]}" | median)"
printf 'all-current with every member touched: %.3f s, the run after it: %.3f s\n' "$touched" "$after_touched"
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg 2> /dev/null || uptime)"
