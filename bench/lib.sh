# SPDX-License-Identifier: MIT
# Sourced by the benchmarks, after they set `here` (the source tree). Brings nginx's helpers too.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/nginx.sh"

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

now() { date +%s.%N; }

# A scratch folder nginx's workers (which drop root) can read, removed with any server on exit.
bench_scratch() {
  BENCH_SCRATCH=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
  chmod 755 "$BENCH_SCRATCH"
  trap 'nginx_stop; rm -rf "$BENCH_SCRATCH"' EXIT
}

require_built() {
  [ -x "$1" ] || { echo "build the release preset first (scripts/build.sh release)" >&2; exit 1; }
}

# The common start of the update benchmarks: sets `build` (BUILD_DIR $1 as an absolute path, the
# release build when empty), `program` and `driver` (the updater and the update run's console
# driver in it; the driver must be built) and `scratch` (bench_scratch's folder).
bench_prologue() {
  build=$(readlink -f "${1:-$here/build/release}")
  program=$build/host/korvane-updater
  driver=$build/tests/support/korvane-update-driver
  require_built "$driver"
  bench_scratch
  scratch=$BENCH_SCRATCH
}

# The application as the releases carry it: a launcher that only exits, and its jar, in folder $1.
bench_application() {
  mkdir -p "$1/java-17-openjdk-amd64/bin"
  printf '#!/bin/sh\nexit 0\n' > "$1/java-17-openjdk-amd64/bin/java"
  printf 'jar' > "$1/plx.jar"
}

# The installed JDK zipped with its links (-y) as $1/jdk.zip; sets `runtime` to its folder's name.
bench_jdk_zip() {
  runtime=java-17-openjdk-amd64
  [ -d "/usr/lib/jvm/$runtime" ] || { echo "no /usr/lib/jvm/$runtime (scripts/install-deps.sh)" >&2; exit 1; }
  mkdir -p "$1"
  (cd /usr/lib/jvm && zip -q -r -y -1 "$1/jdk.zip" "$runtime")
}

# A release of very many small files beside the application in folder $1, addressed below $2: $3
# files of 64 random bytes in 1000 folders, listed folder by folder as the generator lists them,
# and files.json written compact in the same pass (the generator would hash 100,000 files one by
# one). $4, when given, is the manifest's serial, and $5 the application id a signed manifest names.
many_files_release() {
  python3 - "$@" <<'PY'
import hashlib, json, os, sys
root, base, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
serial = sys.argv[4] if len(sys.argv) > 4 else None
app = sys.argv[5] if len(sys.argv) > 5 else None
def entry(path, name):
    full = os.path.join(root, path, name) if path else os.path.join(root, name)
    data = open(full, "rb").read()
    url = base + "/" + (path + "/" if path else "") + name
    return {"name": name, "fileSize": len(data), "path": path, "url": url,
            "sha256": hashlib.sha256(data).hexdigest()}
files = []
for i in range(count):
    path = "d%d" % (i * 1000 // count)
    name = "f%d" % i
    os.makedirs(os.path.join(root, path), exist_ok=True)
    with open(os.path.join(root, path, name), "wb") as f:
        f.write(os.urandom(64))
    files.append(entry(path, name))
files.append(entry("java-17-openjdk-amd64/bin", "java"))
files.append(entry("", "plx.jar"))
manifest = {}
if app is not None:
    manifest["app"] = app
if serial is not None:
    manifest["serial"] = int(serial)
manifest["osFileList"] = [{"os": "linux", "fileList": files, "runCommands": []}]
with open(os.path.join(root, "files.json"), "w") as f:
    json.dump(manifest, f, separators=(",", ":"))
PY
}

# Writes files.json for the release in folder $1, its files addressed below $2, with the generator.
bench_manifest() { (cd "$1" && "$program" -g --os linux --base-url "$2" > /dev/null); }

# The number of files the manifest $1 lists.
manifest_entries() {
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["osFileList"][0]["fileList"]))' "$1"
}

# A curl config fetching every file the manifest $1 lists, in its order, to $2/0, $2/1, ...
curl_config() {
  python3 - "$1" "$2" <<'PY'
import json, sys, urllib.parse
entries = json.load(open(sys.argv[1]))["osFileList"][0]["fileList"]
for i, e in enumerate(entries):
    print('url = "%s"' % urllib.parse.quote(e["url"], safe=":/"))
    print('output = "%s/%d"' % (sys.argv[2], i))
PY
}

# One update run of the driver: the manifest at $1 into the work directory $2, trusting the test CA.
drive() { "$driver" "$1" "$2" --trust "$TEST_CA" --pause-ms 0 > /dev/null; }
