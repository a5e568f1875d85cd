#!/usr/bin/env bash
# Binary patches between releases, on real data:
#  (a) bytes: our patches against the ones `zstd -19 --long --patch-from` makes, for a real jar of the
#      npm registry (google-closure-compiler-java's compiler.jar, one and two releases back) and a
#      ~150 MB runtime archive (this machine's JDK zipped, then a few members changed); goal <= 1.05;
#  (b) the generator's time and peak RSS while it makes them (goal for the archive: 30 s, 2 GB);
#  (c) the update through the patches against the whole-file update, nginx limited to 20 Mbit/s
#      (goal <= 0.2);
#  (d) the updater's peak anonymous memory (RssAnon) while it patches (goal <= 64 MB), beside
#      `zstd -d --patch-from` applying the same archive patch.
# Downloads, archives and the zstd command line's patch sizes are cached under build/delta-cache.
# Usage: bench/delta.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
cache=$here/build/delta-cache
mkdir -p "$cache"

# Peak RssAnon (kB) of a command, sampled from /proc every 20 ms; the command's time goes to $elapsed.
peak_anon() {
  local start peak=0 value
  start=$(now)
  "$@" > /dev/null 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    value=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$value" ] && [ "$value" -gt "$peak" ] && peak=$value
    sleep 0.02
  done
  wait "$pid"
  elapsed=$(echo "$(now) - $start" | bc -l)
  anon_peak=$peak
}

# --- the real jar: three releases of google-closure-compiler-java ---
jar_versions=(20261015.0.0 20261104.0.0 20261109.0.0) # two back, previous, new
for v in "${jar_versions[@]}"; do
  jar=$cache/compiler-$v.jar
  [ -f "$jar" ] && continue
  (cd "$cache" && npm pack --silent "google-closure-compiler-java@$v" > /dev/null)
  tar -xzf "$cache/google-closure-compiler-java-$v.tgz" -C "$scratch" package/compiler.jar
  mv "$scratch/package/compiler.jar" "$jar"
done

# --- the runtime archive: the JDK zipped, then libjvm.so patched in three places and one text changed ---
if [ ! -f "$cache/runtime-2.zip" ]; then
  jdk=""
  for d in /usr/lib/jvm/*/; do [ -L "${d%/}" ] || [ ! -f "$d/lib/modules" ] || { jdk=$d; break; }; done
  [ -n "$jdk" ] || { echo "no JDK under /usr/lib/jvm" >&2; exit 1; }
  tree=$scratch/runtime
  mkdir -p "$tree/jdk"
  cp -r --no-preserve=mode "$jdk". "$tree/jdk/"
  find "$tree" -type l -delete
  # Fixed pseudo-random filler up to ~150 MB, the same on every machine.
  (set +o pipefail # openssl ends on the closed pipe
    openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 \
      -in /dev/zero 2> /dev/null | head -c 10000000 > "$tree/jdk/lib/filler.bin")
  stamp() { find "$tree" -exec touch -h -d '2026-01-01 00:00:00' {} +; }
  stamp
  (cd "$tree" && zip -q -r -X runtime-1.zip jdk)
  python3 - "$tree/jdk/lib/server/libjvm.so" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    for offset in (100000, 5000000, 12000000):
        f.seek(offset); block = f.read(64)
        f.seek(offset); f.write(bytes(b ^ 0x5a for b in block))
PY
  printf 'IMPLEMENTOR_VERSION="patched build"\n' >> "$tree/jdk/release"
  stamp
  (cd "$tree" && zip -q -r -X runtime-2.zip jdk)
  mv "$tree/runtime-1.zip" "$tree/runtime-2.zip" "$cache/"
  rm -rf "$tree"
fi

# --- releases as uploaded: old (installed) and new ---
stub='#!/bin/sh\nexit 0\n'
for side in old new; do
  mkdir -p "$scratch/www/$side/lib" "$scratch/www/$side/java-17-openjdk-amd64/bin"
  printf "$stub" > "$scratch/www/$side/java-17-openjdk-amd64/bin/java"
done
ln "$cache/compiler-${jar_versions[1]}.jar" "$scratch/www/old/lib/plx.jar"
ln "$cache/runtime-1.zip" "$scratch/www/old/runtime.zip"
ln "$cache/compiler-${jar_versions[2]}.jar" "$scratch/www/new/lib/plx.jar"
ln "$cache/runtime-2.zip" "$scratch/www/new/runtime.zip"
mkdir -p "$scratch/older/lib"
ln "$cache/compiler-${jar_versions[0]}.jar" "$scratch/older/lib/plx.jar"

serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT"
(cd "$scratch/www/old" && "$program" -g --os linux --base-url "$base/old" > /dev/null)
(cd "$scratch/www/new" && "$program" -g --os linux --base-url "$base/new" > /dev/null && mv files.json whole.json)
start=$(now)
(cd "$scratch/www/new" && /usr/bin/time -f '%M' -o "$scratch/gen.rss" "$program" -g --os linux --base-url "$base/new" \
  --ignore whole.json --previous ../old --previous "$scratch/older" > "$scratch/gen.out")
gen_time=$(echo "$(now) - $start" | bc -l)
grep '  PATCH ' "$scratch/gen.out"

# (a) bytes against the zstd command line (its patches take minutes: their sizes are cached)
patch_size() { # the size of our patch from file $1 to file $2
  local from to
  from=$(sha256sum "$1" | cut -d' ' -f1)
  to=$(sha256sum "$2" | cut -d' ' -f1)
  stat -c %s "$scratch/www/new/patches/$from-$to.zst"
}
zstd_size() { # the size of zstd -19 --long --patch-from's patch from $1 to $2
  local key
  key=$cache/zstd19-$(sha256sum "$1" | cut -c1-16)-$(sha256sum "$2" | cut -c1-16).size
  if [ ! -f "$key" ]; then
    zstd -q -f -19 --long --patch-from="$1" "$2" -o "$scratch/zstd.zst" 2> /dev/null
    stat -c %s "$scratch/zstd.zst" > "$key"
  fi
  cat "$key"
}
compare() { # label from to
  local ours theirs
  ours=$(patch_size "$2" "$3")
  theirs=$(zstd_size "$2" "$3")
  printf '%-28s ours %9d B, zstd -19 --long %9d B: ratio %.3f (%.1f %% of the file)\n' "$1" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)" "$(echo "$ours * 100 / $(stat -c %s "$3")" | bc -l)"
}
compare "jar, previous release:" "$scratch/www/old/lib/plx.jar" "$scratch/www/new/lib/plx.jar"
compare "jar, two releases back:" "$scratch/older/lib/plx.jar" "$scratch/www/new/lib/plx.jar"
compare "runtime archive:" "$scratch/www/old/runtime.zip" "$scratch/www/new/runtime.zip"

# (b) the whole release as above, and the archive on its own
printf 'generator, jar (2 patches) and archive: %.1f s, peak RSS %d MB\n' "$gen_time" \
  "$(($(cat "$scratch/gen.rss") / 1024))"
mkdir -p "$scratch/archive-old" "$scratch/archive-new"
ln "$cache/runtime-1.zip" "$scratch/archive-old/runtime.zip"
ln "$cache/runtime-2.zip" "$scratch/archive-new/runtime.zip"
start=$(now)
(cd "$scratch/archive-new" && /usr/bin/time -f '%M' -o "$scratch/gen.rss" "$program" -g --os linux \
  --previous ../archive-old > /dev/null)
printf 'generator, archive alone: %.1f s, peak RSS %d MB\n' "$(echo "$(now) - $start" | bc -l)" \
  "$(($(cat "$scratch/gen.rss") / 1024))"

# (c) and (d): the old release installed (and unpacked) once, then updated at 20 Mbit/s both ways.
drive "$base/old/files.json" "$scratch/installed"
nginx_stop
NGINX_SERVER_EXTRA="limit_rate 2500k;" serve_over_test_tls "$scratch/www" "$scratch" "$NGINX_PORT"

rm -rf "$scratch/work" && cp -a "$scratch/installed" "$scratch/work"
peak_anon "$driver" "$base/new/files.json" "$scratch/work" --trust "$TEST_CA" --pause-ms 0
patched_time=$elapsed
patched_anon=$anon_peak
[ -z "${DELTA_KEEP_LOG:-}" ] || cp "$scratch/work/updater.log" "$DELTA_KEEP_LOG"
grep -q 'Yama kullanılıyor: runtime.zip' "$scratch/work/updater.log" || { echo "no patch used" >&2; exit 1; }
! grep -q 'Yama kullanılamadı' "$scratch/work/updater.log" || { echo "a patch failed" >&2; exit 1; }
cmp -s "$scratch/work/runtime.zip" "$scratch/www/new/runtime.zip" || { echo "patched archive differs" >&2; exit 1; }

rm -rf "$scratch/work" && cp -a "$scratch/installed" "$scratch/work"
peak_anon "$driver" "$base/new/whole.json" "$scratch/work" --trust "$TEST_CA" --pause-ms 0
whole_time=$elapsed
whole_anon=$anon_peak

from=$(sha256sum "$scratch/www/old/runtime.zip" | cut -d' ' -f1)
to=$(sha256sum "$scratch/www/new/runtime.zip" | cut -d' ' -f1)
peak_anon zstd -q -f -d --long=31 --patch-from="$scratch/www/old/runtime.zip" \
  "$scratch/www/new/patches/$from-$to.zst" -o "$scratch/zstd-out.zip"
zstd_anon=$anon_peak

printf 'update at 20 Mbit/s: through patches %.1f s, whole files %.1f s: ratio %.3f\n' "$patched_time" "$whole_time" \
  "$(echo "$patched_time / $whole_time" | bc -l)"
printf 'peak RssAnon: updater patching %d MB (whole-file update %d MB); zstd -d --patch-from %d MB\n' \
  "$((patched_anon / 1024))" "$((whole_anon / 1024))" "$((zstd_anon / 1024))"
