#!/usr/bin/env bash
# What a frame of the window costs, in instructions (callgrind), which do not depend on the machine's
# load: the frames after the fade-in on a stepped clock, painted on the offscreen platform, with no
# update run. Scenes: idle; download (a new byte count every frame); files (eight statuses and four
# byte counts a frame, as small files stream); a11y-download and a11y-files (the accessibility layer
# on). Prints instructions per frame for each.
# Usage: bench/frame_cost.sh [BUILD_DIR] [FRAMES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
count=${2:-120}
driver=$build/bench/window-bench
source "$here/bench/lib.sh"
require_built "$driver"
command -v valgrind > /dev/null || { echo "valgrind is needed (scripts/install-deps.sh)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for scene in idle download files a11y-download a11y-files; do
  QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*paintFrames*' \
    --callgrind-out-file="$scratch/$scene.out" "$driver" frames "$scene" "$count" > /dev/null 2> "$scratch/$scene.log" \
    || { cat "$scratch/$scene.log" >&2; exit 1; }
  total=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$scratch/$scene.out")
  printf '%-14s %12s instructions a frame\n' "$scene" "$((total / count))"
done
