#!/usr/bin/env bash
# The window under Xvfb:
#  (a) CPU share and peak RSS of the idle animated window over 10 s;
#  (b) 99th percentile of the interval between painted frames while the real update run downloads
#      and verifies a large release at full speed from a loopback nginx;
#  (c) time from start to the first painted frame.
# Usage: bench/window.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
driver=$build/bench/window-bench
program=$build/host/korvane-updater
source "$here/scripts/lib/nginx.sh"
source "$here/bench/lib.sh"
require_built "$driver"
bench_scratch
scratch=$BENCH_SCRATCH
export XDG_RUNTIME_DIR=$scratch/runtime && mkdir -p -m 700 "$XDG_RUNTIME_DIR"

xvfb() { xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; }

# (a) and (c): the idle window; CPU is sampled over 10 s once start-up is behind it.
cat > "$scratch/idle.sh" <<'IDLE'
"$1" idle 14 > "$2/idle.out" &
pid=$!
sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
start=$(ticks); t0=$(date +%s.%N)
sleep 10
end=$(ticks); t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
echo "$start $end $t0 $t1 $hwm $(getconf CLK_TCK)" > "$2/idle.sample"
wait "$pid"
IDLE
xvfb bash "$scratch/idle.sh" "$driver" "$scratch"
read -r start end t0 t1 rss hz < "$scratch/idle.sample"
first=$(sed -n 's/^first frame: \([0-9]*\) ms$/\1/p' "$scratch/idle.out")

# (b): a ~1.4 GB release served by nginx, downloaded into an empty work directory.
release=$scratch/www/rel
mkdir -p "$release/java-17-openjdk-amd64/bin" "$release/lib"
head -c 1200000000 /dev/urandom > "$release/big.bin"
for i in $(seq 1 200); do head -c 1000000 /dev/urandom > "$release/lib/part$i.bin"; done
printf '#!/bin/sh\nexit 0\n' > "$release/java-17-openjdk-amd64/bin/java"
printf 'jar' > "$release/plx.jar"
serve_over_test_tls "$scratch/www" "$scratch"
(cd "$release" && "$program" -g --os linux --base-url "https://127.0.0.1:$NGINX_PORT/rel" > /dev/null)
xvfb "$driver" run "https://127.0.0.1:$NGINX_PORT/rel/files.json" "$scratch/work" "$TEST_CA" > "$scratch/run.out"
p99=$(sed -n 's/^frame interval p99: \(.*\) ms$/\1/p' "$scratch/run.out")
max=$(sed -n 's/^frame interval max: \(.*\) ms$/\1/p' "$scratch/run.out")

printf 'idle cpu: %.1f %%\n' "$(echo "($end - $start) / $hz * 100 / ($t1 - $t0)" | bc -l)"
printf 'idle peak RSS: %d MB\n' "$((rss / 1024))"
printf 'first frame: %s ms\n' "$first"
printf 'frame interval p99 during update: %s ms\n' "$p99"
printf 'frame interval max during update: %s ms\n' "$max"
