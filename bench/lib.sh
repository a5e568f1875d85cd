# SPDX-License-Identifier: MIT
# Sourced by the benchmarks.

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A scratch folder nginx's workers (which drop root) can read, removed with any server on exit.
bench_scratch() {
  BENCH_SCRATCH=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
  chmod 755 "$BENCH_SCRATCH"
  trap 'nginx_stop; rm -rf "$BENCH_SCRATCH"' EXIT
}

require_built() {
  [ -x "$1" ] || { echo "build the release preset first (scripts/build.sh release)" >&2; exit 1; }
}
