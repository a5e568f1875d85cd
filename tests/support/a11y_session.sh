# SPDX-License-Identifier: MIT
# Run inside a private session bus (dbus-run-session): starts the AT-SPI bus launcher, waits until
# the accessibility bus answers, then runs python3 with the arguments given.
# Usage: dbus-run-session -- bash a11y_session.sh SCRIPT.py ARGS...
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
