#!/usr/bin/env bash
# The window read through the real AT-SPI bus: an X server, a private session bus and the AT-SPI
# bus launcher with its registry, then tests/a11y_atspi.py against the real program.
# Usage: a11y_atspi.sh PROGRAM PKI_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
pki=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_RUNTIME_DIR=$scratch/runtime && mkdir -p -m 700 "$XDG_RUNTIME_DIR"

cat > "$scratch/session.sh" <<'SESSION'
set -euo pipefail
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
trap 'kill $launcher 2>/dev/null || true' EXIT
# The launcher publishes the accessibility bus's address once it is up (bounded wait).
for _ in $(seq 1 100); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    > /dev/null 2>&1 && break
  sleep 0.1
done
/usr/bin/python3 "$@"
SESSION
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$scratch/session.sh" \
  "$here/a11y_atspi.py" "$program" "$pki" "$scratch"
