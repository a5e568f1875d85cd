#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Listens on the AT-SPI bus for what a screen reader listens to; on SIGTERM writes the counts."""
import signal
import sys

import pyatspi
from gi.repository import GLib

counts = {}


def heard(event):
    counts[event.type] = counts.get(event.type, 0) + 1


def stop():
    with open(sys.argv[1], "w") as out:
        for kind, count in sorted(counts.items()):
            out.write("%s %d\n" % (kind, count))
    pyatspi.Registry.stop()
    return False


pyatspi.Registry.registerEventListener(
    heard, "object:property-change", "object:state-changed", "object:children-changed", "object:text-changed",
    "object:value-changed", "object:bounds-changed", "focus:", "window:")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
pyatspi.Registry.start()
