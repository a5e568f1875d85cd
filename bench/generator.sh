#!/usr/bin/env bash
# Generator speed against the plain tools: our run over a large real tree versus
#   find . -type f -print0 | xargs -0 openssl dgst -sha256
# over the same tree. Prints the median of several runs of each and "generator: ratio R" (ours / anchor).
# Usage: bench/generator.sh [PROGRAM] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(readlink -f "${1:-$here/build/release/host/korvane-updater}")
runs=${2:-5}
source "$here/bench/lib.sh"
require_built "$program"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The largest JDK under /usr/lib/jvm, otherwise a generated tree of a few hundred files and ~300 MB.
tree=""
best=0
for jdk in /usr/lib/jvm/*/; do
  [ -L "${jdk%/}" ] && continue
  size=$(find "$jdk" -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {print s+0}')
  if [ "$size" -gt "$best" ]; then best=$size; tree=$jdk; fi
done
if [ "$best" -lt 100000000 ]; then
  tree=$scratch/tree
  for d in $(seq 1 20); do
    mkdir -p "$tree/dir$d/bin"
    for f in $(seq 1 15); do head -c $((RANDOM * 30)) /dev/urandom > "$tree/dir$d/file$f.dat"; done
  done
  head -c 200000000 /dev/urandom > "$tree/big.bin"
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "tree: $tree ($files files, $((bytes / 1048576)) MB)"

# Warm the page cache so both sides hash from memory.
find "$tree" -type f -print0 | xargs -0 cat > /dev/null

seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
ours() { (cd "$tree" && "$program" -g --output "$scratch/files.json"); }
anchor() { (cd "$tree" && find . -type f -print0 | xargs -0 openssl dgst -sha256); }

ours_times=()
anchor_times=()
for _ in $(seq 1 "$runs"); do
  ours_times+=("$(seconds ours)")
  anchor_times+=("$(seconds anchor)")
done
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
anchor_median=$(printf '%s\n' "${anchor_times[@]}" | median)
printf 'generator median: %.3f s\n' "$ours_median"
printf 'openssl median: %.3f s\n' "$anchor_median"
printf 'generator: ratio %.2f\n' "$(echo "$ours_median / $anchor_median" | bc -l)"
