#!/usr/bin/env bash
# The update run reaches the network through the net room's plain types only: no source of the
# run room may pull in a libcurl header or a net header that speaks in libcurl's terms (handles,
# result codes), however many headers lie between.
# Usage: run_without_libcurl.sh BUILD_DIR (a Ninja build whose engine is built)
set -euo pipefail
cd "$1"
ninja -t deps | awk '
  /^[^ ]/ { target = $1; inRun = target ~ /korvane_engine\.dir\/run\//; if (inRun) runObjects++ }
  inRun && /^ +/ && /\/curl\// { print target " includes " $1; found = 1 }
  inRun && /^ +/ && /engine\/net\// && !/\/net\/(transfer_types|transfer_pool|response_head|http_overrides)\.h$/ {
    print target " includes " $1; found = 1
  }
  END {
    if (runObjects == 0) { print "no object of the run room in the build log"; exit 1 }
    exit found
  }'
