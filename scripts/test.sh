#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh debug
ctest --preset debug -j "$(nproc)" "$@"
