#!/usr/bin/env bash
# Runs a command with accessibility on, as under a screen reader: inside a private session bus, the
# AT-SPI bus with its registry and a listener registered for the events Orca listens to; Qt's bridge
# sends only what someone listens for. The listener writes what it heard to $A11Y_EVENTS_OUT.
# Usage (inside dbus-run-session and an X server): a11y_session.sh COMMAND...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
for _ in $(seq 1 100); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    > /dev/null 2>&1 && break
  sleep 0.1
done
/usr/bin/python3 "$here/a11y_listener.py" "${A11Y_EVENTS_OUT:-/dev/null}" &
listener=$!
sleep 1 # the listener's registrations reach the registry before the program starts
cleanup() { kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null || true; kill "$launcher" 2>/dev/null || true; }
trap cleanup EXIT
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
