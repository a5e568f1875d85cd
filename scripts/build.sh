#!/usr/bin/env bash
# Configures and builds one CMake preset (release by default); extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
