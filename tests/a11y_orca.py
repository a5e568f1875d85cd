#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What Orca says beside the real window: a release of three files served slowly, then a failed run,
its error dialog, keypad Enter (Orca's "where am I") and Escape. Every utterance is read from Orca's
debug log ("SPEECH OUTPUT: '...'"), which a small wrapper opens line-buffered.

Runs inside a private session bus with the AT-SPI bus and an X server (tests/a11y_orca.sh).
Usage: a11y_orca.py PROGRAM PKI_DIR SCRATCH
"""
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time

program, pki, scratch = sys.argv[1:4]
failures = []
TITLE = "Korvane Eİmza Güncelleyici"
FILES = {
    "plx.jar": b"PK" + bytes(range(256)) * 256,
    "data.bin": bytes(range(256)) * 384,
    "java": b"#!/bin/sh\nexit 0\n" + b"#" * 65536,
}
PATHS = {"plx.jar": "", "data.bin": "lib", "java": "java-17-openjdk-amd64/bin"}
CHUNKS = 8
# s per chunk: the three downloads run at once and end about 1.5 s apart, so their statuses are
# spoken apart
CHUNK_PAUSE = {"plx.jar": 0.2, "data.bin": 0.4, "java": 0.6}

# Orca under our own process name, beside any other Orca of this user, with its debug file
# line-buffered so that the log can be read while Orca runs; no braille display here (each try to
# reach one slows every event down).
ORCA = r"""
import builtins, sys
log, prefs = sys.argv[1], sys.argv[2]
plain_open = builtins.open
def line_buffered(file, mode="r", buffering=-1, *args, **kwargs):
    if file == log and "b" not in mode:
        buffering = 1
    return plain_open(file, mode, buffering, *args, **kwargs)
builtins.open = line_buffered
sys.argv = ["orca", "-u", prefs, "--disable", "braille,braille-monitor", "--debug-file", log]
cli = {"__name__": "orca_cli", "__file__": "/usr/bin/orca"}
exec(compile(plain_open("/usr/bin/orca").read(), "/usr/bin/orca", "exec"), cli)
cli["otherOrcas"] = lambda: []
cli["setProcessName"] = lambda name: None
sys.exit(cli["main"]())
"""


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


# Each manifest is held until the window is active and Orca has read it, so that what follows is
# heard whatever the machine's load.
gates = {"/files.json": threading.Event(), "/broken.json": threading.Event()}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def manifest(self, names):
        base = "https://127.0.0.1:%d" % self.server.server_address[1]
        files = [{"name": n, "fileSize": len(FILES.get(n, b"x" * 10)), "path": PATHS.get(n, ""),
                  "url": base + "/f/" + n} for n in names]
        return json.dumps({"osFileList": [{"os": "linux", "fileList": files}]}).encode()

    def do_GET(self):
        if self.path in gates:
            gates[self.path].wait(120)
            body = self.manifest(["plx.jar", "data.bin", "java"] if self.path == "/files.json"
                                 else ["plx.jar", "gone.bin"])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        name = self.path[len("/f/"):]
        if name not in FILES:
            self.send_error(404)
            return
        body = FILES[name]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = len(body) // CHUNKS + 1
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            time.sleep(CHUNK_PAUSE[name])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "https://127.0.0.1:%d" % server.server_address[1]

log = os.path.join(scratch, "orca.log")
prefs = os.path.join(scratch, "orca-prefs")
os.makedirs(prefs, exist_ok=True)
orca = subprocess.Popen([sys.executable, "-c", ORCA, log, prefs], stdout=subprocess.DEVNULL,
                        stderr=open(os.path.join(scratch, "orca.err"), "w"))
process = None


def log_lines():
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def spoken():
    """Every utterance so far, in order."""
    # "SPEECH OUTPUT: 'text'{voice...}" or "... 'text' voice=system{...}"
    utterances = (re.search(r"SPEECH OUTPUT: '(.*?)'(?: voice=\S+)? ?(?:\{|None)", line) for line in log_lines())
    return [m.group(1) for m in utterances if m]


def until(what, probe, seconds=60):
    """Polls `probe` until it returns something true; bounded in time and count."""
    deadline = time.monotonic() + seconds
    for _ in range(int(seconds * 10)):
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline or orca.poll() is not None:
            break
        time.sleep(0.1)
    check(False, "waited for %s" % what)
    return None


def heard(text, since=0):
    """Whether an utterance after the first `since` ones contains `text`."""
    return any(text in line for line in spoken()[since:])


def start(manifest, data):
    env = dict(os.environ)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "KORVANE_TEST_MANIFEST_URL": base + manifest,
        "XDG_DATA_HOME": os.path.join(scratch, data),
        # Long enough for Orca to reach the closing status on a busy machine; the test ends the
        # program once it has been heard.
        "KORVANE_TEST_FINISH_PAUSE_MS": "120000",
    })
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"  # the D-Bus libraries' process-wide state
    before = len(spoken())
    started = subprocess.Popen([program], env=env)
    # No window manager here: give the window the X input focus as a user's click would.
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(started.pid), "--name",
                            "Korvane"], timeout=60, check=False, capture_output=True, text=True).stdout.split()
    if found:
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], timeout=30, check=False)
    until("Orca to read the window's title", lambda: heard(TITLE, before))
    until("Orca to read the focused status line", lambda: heard(" statusbar.", before))
    return started, before


def key(name):
    subprocess.run(["xdotool", "key", name], timeout=30, check=False)


def count(text, lines):
    return sum(1 for line in lines if text in line)


try:
    if not until("Orca to start", lambda: any("ORCA: Starting ATSPI registry" in l for l in log_lines())):
        sys.exit(1)
    until("Orca's first words", lambda: spoken())  # its event loop runs

    # An update: every status from the held manifest on, each once, and the closing status.
    process, first = start("/files.json", "ok")
    gates["/files.json"].set()
    until("the closing status", lambda: heard("Güncelleme tamamlandı! Başlatılıyor...", first), 120)
    check(process.poll() is None, "the program waits out its pause before the exit")
    process.terminate()
    process.wait(30)
    lines = spoken()[first:]
    print("   heard: %r" % lines, flush=True)
    # Set while the manifest was held: announced, or read with the status line as Orca took the window.
    check(1 <= count("Yapılandırma alınıyor...", lines) <= 2, "the status at the window's activation heard")
    statuses = ["Yapılandırma yüklendi."]
    for name in ["plx.jar", "data.bin", "java"]:
        statuses += ["İndiriliyor: " + name, "↓ %s indirildi." % name]
    statuses += ["Tüm dosyalar doğrulandı.", "Uygulama başlatılıyor...", "Güncelleme tamamlandı! Başlatılıyor..."]
    for status in statuses:
        check(count(status, lines) == 1, "status spoken once: %s (%d times)" % (status, count(status, lines)))
    at = [next((i for i, line in enumerate(lines) if s in line), -1) for s in statuses]
    check(at == sorted(at), "statuses spoken in order: %r" % at)
    check(count("İşletim sistemi: linux", lines) <= 1, "an early status at most once")
    # Everything heard is the title, a status (read with its role when it had the focus) or a named bar
    # value: never a glitch frame.
    known = statuses + ["Başlatılıyor...", "İşletim sistemi algılanıyor...", "İşletim sistemi: linux",
                        "Yapılandırma alınıyor..."]
    unknown = [l for l in lines if l != TITLE + " frame." and l not in known and l[:-1] not in known
               and not (l.endswith(" statusbar.") and l[:-len(" statusbar.")] in known)
               and not re.fullmatch(r"(Genel ilerleme: \d+|Dosya İndirme: \d+\.\d\d)%", l)]
    check(not unknown, "nothing else heard, no glitch frame: %r" % unknown)
    check(any(re.fullmatch(r"Dosya İndirme: \d+\.\d\d%", line) for line in lines),
          "the file bar's value spoken with its name")
    check("Genel ilerleme: 100%" in lines, "the overall bar's value spoken with its name")
    check(not [l for l in lines if "percent" in l or "Progress bar" in l], "no bare progress bar values")
    check(not [l for l in lines if "\ue001" in l or "\ue2c8" in l], "no icon glyph read")

    # A failed run: the dialog, nothing from behind it, keypad Enter does not exit, Escape leaves
    # the error status in the focus.
    process, first = start("/broken.json", "broken")
    gates["/broken.json"].set()
    until("the error dialog", lambda: heard("Güncelleme Hatası", first) and heard("ÇIKIŞ", first), 60)
    failure = until("the failure in the log", lambda: next(
        (l.split("HATA: ", 1)[1] for l in open(os.path.join(scratch, "broken", "com.velmorant.updater",
                                                            "updater.log"), encoding="utf-8")
         if "HATA: " in l), None), 20) or "?"
    failure = failure.rstrip("\n")
    dialog_at = len(spoken())
    lines = spoken()[first:]
    print("   heard: %r" % lines, flush=True)
    dialog = [i for i, line in enumerate(lines) if "Güncelleme Hatası" in line]
    after = " ".join(lines[dialog[0]:]) if dialog else ""
    check(failure in after, "the dialog's message spoken: %r" % failure)
    check(re.search(r"ÇIKIŞ.*push button", after) is not None, "a focused ÇIKIŞ spoken")
    check(not [l for l in lines[dialog[0] if dialog else 0:] if "Error: " in l or "Genel ilerleme" in l or
               "percent" in l], "nothing spoken from behind the dialog")

    # Orca's "where am I"; when Orca answers late Qt hands the key to the window too, before the
    # Escape below: had it pressed ÇIKIŞ, the program would be gone by then.
    key("KP_Enter")
    until("Orca to answer keypad Enter", lambda: count("ÇIKIŞ push button", spoken()[dialog_at:]), 20)

    escaped = len(spoken())
    key("Escape")
    until("the error status after Escape", lambda: heard("Error: " + failure, escaped), 20)
    check(process.poll() is None, "keypad Enter and Escape leave the program running (%r)" % process.poll())
    where = len(spoken())
    key("KP_Enter")
    until("where am I to read the error status", lambda: heard("Error: " + failure, where), 20)
    # Tab from the status line: the first chip, read as a link.
    tabbed = len(spoken())
    key("Tab")
    until("the first chip read as a link", lambda: heard("https://korvane.velmorant.com link", tabbed), 20)
    print("   heard after Escape: %r" % spoken()[escaped:], flush=True)
finally:
    for gate in gates.values():
        gate.set()
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
    orca.terminate()
    try:
        orca.wait(30)
    except subprocess.TimeoutExpired:
        orca.kill()
    server.shutdown()
    if os.environ.get("KORVANE_ORCA_LOG"):  # kept for a look at what Orca did
        shutil.copy(log, os.environ["KORVANE_ORCA_LOG"])

sys.exit(1 if failures else 0)
