#!/usr/bin/env bash
# Update run speed against the plain tools, over a ~1 GB release served by nginx on loopback HTTPS:
#  (a) download phase into an empty work directory vs curl fetching the same files one after the
#      other plus openssl dgst -sha256 over them;
#  (b) the all-current run vs openssl dgst -sha256 over the same files;
#  (c) peak RSS of the driver during (a);
#  (d) resume: the 650 MB file cut at half by a kill, then a second run; the share of the file that
#      nginx sent the second time.
# Usage: bench/update.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-3}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"

# The release: one large file and a JDK-like tree of a few hundred files.
release=$scratch/www/rel
mkdir -p "$release/runtime"
head -c 650000000 /dev/urandom > "$release/big.bin"
jdk=""
for d in /usr/lib/jvm/*/; do [ -L "${d%/}" ] || { jdk=$d; break; }; done
if [ -n "$jdk" ]; then
  cp -r --no-preserve=mode "$jdk". "$release/runtime/" 2>/dev/null || true
  find "$release/runtime" -type l -delete
fi
count=$(find "$release/runtime" -type f | wc -l)
for i in $(seq "$count" 299); do head -c $(( (RANDOM % 2000 + 1) * 512 )) /dev/urandom > "$release/runtime/f$i.dat"; done
size=$(du -sm "$release/runtime" | cut -f1)
[ "$size" -ge 300 ] || head -c $(( (330 - size) * 1048576 )) /dev/urandom > "$release/runtime/filler.bin"
bench_application "$release"

serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT/rel"
bench_manifest "$release" "$base"
files=$(manifest_entries "$release/files.json")
echo "release: $files files, $(du -sm "$release" | cut -f1) MB"

# curl's side: one process fetching every file in manifest order over one connection.
curl_config "$release/files.json" "$scratch/curl" > "$scratch/curl.cfg"

ours_download=(); anchor_download=(); ours_verify=(); anchor_verify=(); rss=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$scratch/work" "$scratch/curl" && mkdir -p "$scratch/curl"
  sync; start=$(now)
  /usr/bin/time -f '%M' -o "$scratch/rss" "$driver" "$base/files.json" "$scratch/work" \
    --trust "$TEST_CA" --pause-ms 0 > /dev/null
  ours_download+=("$(echo "$(now) - $start" | bc -l)")
  rss+=("$(cat "$scratch/rss")")

  sync; start=$(now)
  curl -s --cacert "$TEST_CA" -K "$scratch/curl.cfg"
  (cd "$scratch/curl" && find . -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null)
  anchor_download+=("$(echo "$(now) - $start" | bc -l)")

  start=$(now)
  drive "$base/files.json" "$scratch/work"
  ours_verify+=("$(echo "$(now) - $start" | bc -l)")

  start=$(now)
  (cd "$scratch/work" && find . -type f ! -name updater.log -print0 | xargs -0 openssl dgst -sha256 > /dev/null)
  anchor_verify+=("$(echo "$(now) - $start" | bc -l)")
done

# (d) A manifest with the large file (and the launcher) only; the first run is killed once half of it is on disk and
# its part cut to exactly half, the second run asks for the rest.
python3 - "$release/files.json" "$release/big.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["osFileList"][0]["fileList"] = [e for e in doc["osFileList"][0]["fileList"] if e["name"] in ("big.bin", "java")]
json.dump(doc, open(sys.argv[2], "w"), indent=2)
PY
half=325000000
part=$scratch/resume/big.bin.korvane-part
rm -rf "$scratch/resume"
"$driver" "$base/big.json" "$scratch/resume" --trust "$TEST_CA" --pause-ms 0 > /dev/null 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge "$half" ] && break
  sleep 0.05
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
truncate -s "$half" "$part"
mark=$(wc -l < "$NGINX_STATE/access.log")
drive "$base/big.json" "$scratch/resume"
sent=$(tail -n +"$((mark + 1))" "$NGINX_STATE/access.log" | awk '$7 ~ /big\.bin$/ {s += $10} END {print s + 0}')
cmp -s "$scratch/resume/big.bin" "$release/big.bin" || { echo "resume: wrong bytes" >&2; exit 1; }

od=$(printf '%s\n' "${ours_download[@]}" | median); ad=$(printf '%s\n' "${anchor_download[@]}" | median)
ov=$(printf '%s\n' "${ours_verify[@]}" | median); av=$(printf '%s\n' "${anchor_verify[@]}" | median)
peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)
printf 'download median: %.3f s (curl + openssl: %.3f s)\n' "$od" "$ad"
printf 'verify median: %.3f s (openssl: %.3f s)\n' "$ov" "$av"
printf 'download: ratio %.2f\n' "$(echo "$od / $ad" | bc -l)"
printf 'verify: ratio %.2f\n' "$(echo "$ov / $av" | bc -l)"
printf 'download peak RSS: %d MB\n' "$((peak / 1024))"
printf 'resume: transferred %.2f of the file\n' "$(echo "$sent / 650000000" | bc -l)"
