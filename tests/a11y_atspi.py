#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads the real window through the AT-SPI bus as a screen reader does, while a download runs and
while the error dialog shows, then presses Return on the dialog.

Runs inside a private session bus with the AT-SPI registry and an X server (tests/a11y_atspi.sh).
Usage: a11y_atspi.py PROGRAM PKI_DIR SCRATCH
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

import pyatspi

program, pki, scratch = sys.argv[1:4]
failures = []
BODY = bytes(range(256)) * 4096  # 1 MiB


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


# The server holds the download at half until the window has been read.
release = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        base = "https://127.0.0.1:%d" % self.server.server_address[1]
        if self.path == "/files.json":
            files = [
                {"name": "big.bin", "fileSize": len(BODY), "path": "", "url": base + "/big.bin"},
                {"name": "gone.bin", "fileSize": 10, "path": "", "url": base + "/gone.bin"},
            ]
            body = json.dumps({"osFileList": [{"os": "linux", "fileList": files}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/big.bin":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            half = len(BODY) // 2
            self.wfile.write(BODY[:half])
            self.wfile.flush()
            release.wait(120)
            self.wfile.write(BODY[half:])
        else:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()

env = dict(os.environ)
env.update({
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    "QT_QPA_PLATFORM": "xcb",
    "KORVANE_TEST_MANIFEST_URL": "https://127.0.0.1:%d/files.json" % server.server_address[1],
    "XDG_DATA_HOME": os.path.join(scratch, "data"),
    "KORVANE_TEST_FINISH_PAUSE_MS": "0",
})
if "ASAN_OPTIONS" in env:
    # Under the sanitizers the D-Bus and AT-SPI libraries' process-wide state would be reported at
    # exit; this test is about the bus, and tst_screen checks the window's own code for leaks.
    env["ASAN_OPTIONS"] += ":detect_leaks=0"
process = subprocess.Popen([program], env=env)


def until(what, probe, seconds=60):
    """Polls `probe` until it returns something true; bounded in time and count."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds * 10)):
        try:
            value = probe()
        except Exception:  # the tree changes under the reader
            value = None
        if value:
            return value
        if time.monotonic() > deadline or process.poll() is not None:
            break
        time.sleep(0.1)
    check(False, "waited for %s (program %s)" % (what, "running" if process.poll() is None else "ended"))
    return None


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == process.pid:
            return app
    return None


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > 40 or len(out) > 500:
        return out
    out.append(node)
    for child in node:
        walk(child, depth + 1, out)
    return out


def role(node):
    return node.getRoleName()


def find(nodes, role_name, name=None):
    return [n for n in nodes if role(n) == role_name and (name is None or n.name == name)]


def value(node):
    v = node.queryValue()
    return (v.minimumValue, v.maximumValue, v.currentValue)


def dump(nodes):
    for n in nodes:
        print("   %-14s %r %r" % (role(n), n.name, n.description))


try:
    app = until("the application on the bus", application)
    windows = until("its window", lambda: app and [w for w in app if role(w) == "frame"])
    if not windows:
        sys.exit(1)
    frame = windows[0]
    # No window manager here: give the window the X input focus as one would on the user's click.
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(process.pid), "--name",
                            "Korvane"], timeout=30, check=False, capture_output=True, text=True).stdout.split()
    if found:
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], timeout=30, check=False)
    until("the window to be active", lambda: frame.getState().contains(pyatspi.STATE_ACTIVE), 10)
    check(frame.name == "Korvane Eİmza Güncelleyici", "window title names the program: %r" % frame.name)

    # During the download.
    nodes = until("the download to show", lambda: [n for n in walk(frame) if role(n) == "status bar"
                                                   and n.name.startswith("İndiriliyor")] and walk(frame))
    dump(nodes)
    status = find(nodes, "status bar")
    check(len(status) == 1, "one status line, read as a status bar")
    bars = find(nodes, "progress bar")
    check([b.name for b in bars] == ["Genel ilerleme", "Dosya İndirme"], "both bars named: %r" % [b.name for b in bars])
    file_bar = until("the file bar to move", lambda: [b for b in find(walk(frame), "progress bar", "Dosya İndirme")
                                                      if value(b)[2] > 0])
    if file_bar:
        check(value(file_bar[0])[:2] == (0.0, 100.0) and 0 < value(file_bar[0])[2] < 100,
              "file bar value within 0-100: %r" % (value(file_bar[0]),))
    logo = find(nodes, "image")
    check([l.name for l in logo] == ["velmorant"], "logo read as an image named velmorant")
    check(not [n for n in nodes if "\ue001" in n.name], "no private-use glyph read")
    links = [n.name for n in find(nodes, "link")]
    check(links == ["https://korvane.velmorant.com", "https://www.quennick.com", "https://www.velmorant.com"],
          "chips read as links in reading order: %r" % links)
    buttons = [n.name for n in find(nodes, "push button")]
    check(buttons == ["Klasörü aç"], "the open-folder control in the desktop's words: %r" % buttons)
    labels = [n.name for n in find(nodes, "label") if n.name.startswith("Log: ")]
    check(len(labels) == 1 and labels[0].endswith("updater.log"), "log line read as text: %r" % labels)
    named = [n for n in nodes if n.name]
    order = [role(n) for n in named if role(n) in ("image", "status bar", "progress bar", "link", "push button",
                                                   "label")]
    check(order[:4] == ["image", "status bar", "progress bar", "progress bar"], "reading order: %r" % order)
    release.set()

    # The failure.
    dialog = until("the error dialog", lambda: find(walk(frame), "dialog", "Güncelleme Hatası"))
    if dialog:
        dnodes = walk(dialog[0])
        dump(dnodes)
        check("gone.bin" in dialog[0].description or "404" in dialog[0].description,
              "dialog describes the error: %r" % dialog[0].description)
        texts = [n.queryText().getText(0, -1) for n in find(dnodes, "text")]
        check(texts == [dialog[0].description], "the message readable as text: %r" % texts)
        exit_button = find(dnodes, "push button", "ÇIKIŞ")
        check(len(exit_button) == 1, "one ÇIKIŞ button")
        focused = until("ÇIKIŞ to hold the focus",
                        lambda: exit_button and exit_button[0].getState().contains(pyatspi.STATE_FOCUSED), 10)
        check(bool(focused), "ÇIKIŞ has the focus")
        check(not [n for n in dnodes if "\ue001" in n.name], "icon glyph out of the tree")
        pyatspi.Registry.generateKeyboardEvent(36, None, pyatspi.KEY_PRESSRELEASE)  # Return
    try:
        code = process.wait(30)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 1, "Return on the dialog ends the program with exit code 1 (got %r)" % code)
finally:
    release.set()
    if process.poll() is None:
        process.kill()
        process.wait()
    server.shutdown()

sys.exit(1 if failures else 0)
