#!/usr/bin/env bash
# The switch of an upgrade whose runtime and jar changed: the installed JDK zipped with its links
# (-y) and a jar of JAR_MB, served by nginx on loopback HTTPS, installed once; then a member is added
# to the runtime and the jar is rewritten, and the upgrade is timed from the updater's own log: from
# the last file's status to "Tüm dosyalar doğrulandı." (the journal, every move, the folder syncs and
# the installed record). RUNS upgrades back and forth. Take the figure on a quiet machine.
# Usage: bench/switch.sh [BUILD_DIR] [RUNS] [JAR_MB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-3}
jar_mb=${3:-40}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
require_built "$program"
release=$scratch/www/rel
bench_jdk_zip "$release"
head -c "$((jar_mb * 1024 * 1024))" /dev/urandom > "$release/plx.jar"

serve_over_test_tls "$scratch/www" "$scratch"
base="https://127.0.0.1:$NGINX_PORT/rel"
bench_manifest "$release" "$base"
echo "runtime: $(du -sm "/usr/lib/jvm/$runtime/" | cut -f1) MB unpacked, $(du -sm "$release/jdk.zip" | cut -f1) MB zipped;" \
  "jar: $jar_mb MB"
drive "$base/files.json" "$scratch/work"

# Milliseconds between the last file's status before "Tüm dosyalar doğrulandı." and that line, in
# the last session of the log.
switch_ms() {
  python3 - "$1" << 'EOF'
import datetime, re, sys
session = open(sys.argv[1], encoding='utf-8').read().split('Session: ')[-1]
stamps = []
for line in session.splitlines():
    m = re.match(r'\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})\d*\] (.*)', line)
    if m:
        stamps.append((datetime.datetime.fromisoformat(m.group(1)), m.group(2)))
done = next(i for i, (_, text) in enumerate(stamps) if text == 'Tüm dosyalar doğrulandı.')
last = next(i for i in range(done - 1, -1, -1) if re.search(r' (indirildi|güncel)\.$', stamps[i][1]))
print(f'{(stamps[done][0] - stamps[last][0]).total_seconds() * 1000:.1f}')
EOF
}

times=()
extra=$scratch/extra
for run in $(seq 1 "$runs"); do
  # Another release: one member more in the runtime (unpacked and exchanged whole), another jar.
  mkdir -p "$extra/$runtime"
  echo "release $run" > "$extra/$runtime/release-$run"
  (cd "$extra" && zip -q -y "$release/jdk.zip" "$runtime/release-$run")
  head -c "$((jar_mb * 1024 * 1024))" /dev/urandom > "$release/plx.jar"
  bench_manifest "$release" "$base"
  drive "$base/files.json" "$scratch/work"
  [ -f "$scratch/work/$runtime/release-$run" ] || { echo "the upgrade did not switch the runtime" >&2; exit 1; }
  times+=("$(switch_ms "$scratch/work/updater.log")")
done
printf 'switch of the runtime and the jar, median: %s ms (runs: %s)\n' \
  "$(printf '%s\n' "${times[@]}" | median)" "${times[*]}"
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg 2> /dev/null || uptime)"
