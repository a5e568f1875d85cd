#!/usr/bin/env bash
# Installs what is needed, checks the formatting, builds with warnings as errors and runs every test
# through CTest; then the same suite under AddressSanitizer + UBSan, and each fuzz target for a short
# while on its corpus.
# Arguments go to both ctest runs (e.g. -R tst_manifest). KORVANE_TEST_STAGES picks stages
# (default "debug asan fuzz"); KORVANE_FUZZ_SECONDS is each target's time (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
stages=${KORVANE_TEST_STAGES:-debug asan fuzz}
fuzz_seconds=${KORVANE_FUZZ_SECONDS:-20}

stage() { [[ " $stages " == *" $1 "* ]]; }
elapsed() { echo "== $1 took $((SECONDS - $2)) s"; }

bash scripts/install-deps.sh

# The code stays as .clang-format writes it.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== formatting checked"

if stage debug; then
  start=$SECONDS
  bash scripts/build.sh debug
  ctest --preset debug -j "$(nproc)" "$@"
  elapsed "debug build and tests" "$start"
fi

if stage asan; then
  start=$SECONDS
  bash scripts/build.sh asan
  # package_deb only packs the binaries; a sanitizer build is no package to test.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    ctest --preset asan -j "$(nproc)" -E '^package_deb$' "$@"
  elapsed "asan build and tests" "$start"
fi

if stage fuzz; then
  start=$SECONDS
  cmake --preset fuzz > /dev/null
  cmake --build --preset fuzz --target korvane_fuzz -j "$(nproc)"
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for corpus in fuzz/corpus/*/; do
    target=$(basename "$corpus")
    mkdir -p "$scratch/$target"
    log=$scratch/$target.log
    # New inputs go to the scratch folder (the first one); the committed corpus stays as it is.
    if ! "build/fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$scratch/$target-" "$scratch/$target" "$corpus" > "$log" 2>&1; then
      tail -n 80 "$log" >&2
      mkdir -p build/fuzz/findings
      cp "$scratch/$target"-* build/fuzz/findings/ 2>/dev/null || true
      echo "FAIL: $target found a fault; reproducer in build/fuzz/findings/" >&2
      exit 1
    fi
    echo "$target: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr -s ' \n' ' ')"
  done
  elapsed "fuzz build and smoke" "$start"
fi
