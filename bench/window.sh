#!/usr/bin/env bash
# The window under Xvfb:
#  (a) CPU share of one core and peak RSS of the idle animated window over its first 10 s, and its
#      CPU share once start-up is behind it (2 s to 12 s);
#  (b) 99th percentile of the interval between painted frames while the real update run downloads
#      and verifies a large release at full speed from a loopback nginx;
#  (c) time from start to the first painted frame.
# Goals: (a) <= 8 % and <= 50 MB, (b) <= 20 ms, (c) <= 200 ms. Run it on an otherwise quiet machine:
# the load average is printed before and after, and with RUNS > 1 each figure is the median.
# With A11Y=1 each window runs with accessibility on, under the AT-SPI bus and a listener that hears
# what a screen reader hears (bench/a11y_session.sh); the events it heard are printed.
# Usage: [A11Y=1] bench/window.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
runs=${2:-1}
driver=$build/bench/window-bench
program=$build/host/korvane-updater
source "$here/scripts/lib/nginx.sh"
source "$here/bench/lib.sh"
require_built "$driver"
bench_scratch
scratch=$BENCH_SCRATCH
export XDG_RUNTIME_DIR=$scratch/runtime && mkdir -p -m 700 "$XDG_RUNTIME_DIR"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "${A11Y:-0}" = 1 ]; then
  export A11Y_EVENTS_OUT=$scratch/a11y-events
  xvfb() {
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- "$here/bench/a11y_session.sh" "$@" 2> >(grep -v dbus-daemon >&2)
    echo "accessibility events heard: $(awk '{printf "%s %s; ", $1, $2}' "$A11Y_EVENTS_OUT")" >&2
  }
  echo "accessibility: on (AT-SPI bus and a listener)"
else
  xvfb() { xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"; }
  echo "accessibility: off"
fi

# (a) and (c): the idle window, sampled at 2, 10 and 12 s after its start.
cat > "$scratch/idle.sh" <<'IDLE'
"$1" idle 13 > "$2/idle.out" &
pid=$!
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(date +%s.%N)
sleep 2; at2=$(ticks); t2=$(date +%s.%N)
sleep 8; at10=$(ticks); t10=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
sleep 2; at12=$(ticks); t12=$(date +%s.%N)
hz=$(getconf CLK_TCK)
echo "$(echo "$at10 / $hz * 100 / ($t10 - $t0)" | bc -l) $(echo "($at12 - $at2) / $hz * 100 / ($t12 - $t2)" | bc -l) $hwm" > "$2/idle.sample"
wait "$pid"
IDLE
: > "$scratch/idle.all"
for _ in $(seq 1 "$runs"); do
  xvfb bash "$scratch/idle.sh" "$driver" "$scratch"
  read -r first10 steady rss < "$scratch/idle.sample"
  first=$(sed -n 's/^first frame: \([0-9]*\) ms$/\1/p' "$scratch/idle.out")
  echo "$first10 $steady $rss $first" >> "$scratch/idle.all"
  printf 'idle run: cpu %.1f %% (first 10 s), %.1f %% (2-12 s), peak RSS %.1f MB, first frame %s ms\n' \
    "$first10" "$steady" "$(echo "$rss / 1024" | bc -l)" "$first"
done

# (b): a ~1.4 GB release served by nginx, downloaded into an empty work directory each run.
release=$scratch/www/rel
mkdir -p "$release/java-17-openjdk-amd64/bin" "$release/lib"
head -c 1200000000 /dev/urandom > "$release/big.bin"
for i in $(seq 1 200); do head -c 1000000 /dev/urandom > "$release/lib/part$i.bin"; done
printf '#!/bin/sh\nexit 0\n' > "$release/java-17-openjdk-amd64/bin/java"
printf 'jar' > "$release/plx.jar"
serve_over_test_tls "$scratch/www" "$scratch"
(cd "$release" && "$program" -g --os linux --base-url "https://127.0.0.1:$NGINX_PORT/rel" > /dev/null)
: > "$scratch/run.all"
for _ in $(seq 1 "$runs"); do
  rm -rf "$scratch/work"
  xvfb "$driver" run "https://127.0.0.1:$NGINX_PORT/rel/files.json" "$scratch/work" "$TEST_CA" > "$scratch/run.out"
  p99=$(sed -n 's/^frame interval p99: \(.*\) ms$/\1/p' "$scratch/run.out")
  max=$(sed -n 's/^frame interval max: \(.*\) ms$/\1/p' "$scratch/run.out")
  frames=$(sed -n 's/^frames: \(.*\)$/\1/p' "$scratch/run.out")
  late=$(sed -n 's/^frame intervals over 20 ms: \([0-9]*\) of .*$/\1/p' "$scratch/run.out")
  ui=$(sed -n 's/^UI thread CPU: .*(\(.*\) % of one core)$/\1/p' "$scratch/run.out")
  echo "$p99 $max" >> "$scratch/run.all"
  echo "update run: frame interval p99 $p99 ms, max $max ms, ${late:-?} of $frames over 20 ms; UI thread ${ui:-?} % of a core"
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'idle cpu (first 10 s): %.1f %%\n' "$(awk '{print $1}' "$scratch/idle.all" | median)"
printf 'idle cpu (2-12 s): %.1f %%\n' "$(awk '{print $2}' "$scratch/idle.all" | median)"
printf 'idle peak RSS: %.1f MB\n' "$(echo "$(awk '{print $3}' "$scratch/idle.all" | median) / 1024" | bc -l)"
printf 'first frame: %s ms\n' "$(awk '{print $4}' "$scratch/idle.all" | median)"
printf 'frame interval p99 during update: %s ms\n' "$(awk '{print $1}' "$scratch/run.all" | median)"
printf 'frame interval max during update: %s ms\n' "$(awk '{print $2}' "$scratch/run.all" | median)"
