#!/usr/bin/env bash
# The window read through the real AT-SPI bus: an X server, a private session bus and the AT-SPI
# bus launcher with its registry, then tests/a11y_atspi.py against the real program.
# Usage: a11y_atspi.sh PROGRAM PKI_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/xvfb.sh"
program=$1
pki=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_RUNTIME_DIR=$scratch/runtime && mkdir -p -m 700 "$XDG_RUNTIME_DIR"

in_xvfb dbus-run-session -- bash "$here/support/a11y_session.sh" \
  "$here/a11y_atspi.py" "$program" "$pki" "$scratch"
