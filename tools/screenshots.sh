#!/usr/bin/env bash
# Refreshes the README's screenshots (docs/screenshot-*.png) from the real window under Xvfb.
# Usage: tools/screenshots.sh [BUILD_DIR]   (a configured build folder; window-shots is built in it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
cmake --build "$build" --target window-shots > /dev/null
export XDG_RUNTIME_DIR=$(mktemp -d) && chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$build/tools/window-shots" "$here/docs"
