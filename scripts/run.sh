#!/usr/bin/env bash
# The main job, end to end on this machine: install, build a demo variant of the updater that asks a
# local HTTPS server for its manifest, publish a demo release with our own generator, serve it with
# nginx on loopback, run the real window (under Xvfb when there is no display) and show what the
# started Java program reported. Everything lives under build/demo; the user's folders are untouched.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
source scripts/lib/nginx.sh

state=$here/build/demo
pki=$state/pki
www=$state/www
release=$www/vuzuz2
home=$state/data
mkdir -p "$state" && chmod 755 "$state" "$(dirname "$state")"

# A demo CA and a server certificate for 127.0.0.1, made with openssl.
bash tests/support/make-test-pki.sh "$pki" > /dev/null
# The demo release is signed: an Ed25519 pair made once with openssl (kept, so a second run needs no
# rebuild); the program gets the public half built in, the generator signs with the private half.
keys=$state/keys
if [ ! -f "$keys/release.pem" ] || [ ! -f "$keys/release.pub.pem" ]; then
  mkdir -p -m 700 "$keys"
  openssl genpkey -algorithm ed25519 -out "$keys/release.pem"
  openssl pkey -in "$keys/release.pem" -pubout -out "$keys/release.pub.pem"
fi

# A stable port when it is free, so that a second run needs no rebuild.
port=18443
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then port=$(free_loopback_port); fi
manifest_url="https://127.0.0.1:$port/vuzuz2/files.json"

echo "== building the demo variant (release settings, loopback manifest address, demo CA, demo signing key)"
cmake --preset release -B build/demo-build -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF \
  "-DKORVANE_MANIFEST_URL=$manifest_url" "-DKORVANE_EXTRA_CA_FILE=$pki/ca.pem" \
  "-DKORVANE_MANIFEST_PUBLIC_KEY=$keys/release.pub.pem" > /dev/null
cmake --build build/demo-build -j "$(nproc)" --target korvane-updater > /dev/null
# Generator mode does not depend on the built-in manifest address, so one program serves both roles.
generator=$here/build/demo-build/host/korvane-updater
updater=$generator

echo "== making the demo release with our generator"
rm -rf "$state/staging" "$www" && mkdir -p "$state/staging/classes" "$state/staging/runtime/java-17-openjdk-amd64/bin" "$release"
javac -d "$state/staging/classes" demo/java/Plx.java
printf 'Main-Class: Plx\n' > "$state/staging/manifest.txt"
# Reproducible archives (fixed dates), so that a second run finds every file current.
jar --create --date=2020-01-01T00:00:00Z --file "$release/plx.jar" --manifest "$state/staging/manifest.txt" \
  -C "$state/staging/classes" .
# The runtime travels as a ZIP; its launcher is a thin one that runs this system's Java.
cat > "$state/staging/runtime/java-17-openjdk-amd64/bin/java" <<'JAVA'
#!/bin/sh
exec java "$@"
JAVA
chmod 644 "$state/staging/runtime/java-17-openjdk-amd64/bin/java" # the updater sets the execute bit
find "$state/staging/runtime" -exec touch -h -d '2020-01-01 00:00:00 UTC' {} +
(cd "$state/staging/runtime" && TZ=UTC zip -qrX "$release/java-17-openjdk-amd64.zip" java-17-openjdk-amd64)
printf 'Korvane e-imza demo release\n' > "$release/README.txt"
(cd "$release" && "$generator" --generate --os linux --base-url "https://127.0.0.1:$port/vuzuz2/" \
  --run "java -jar plx.jar" --sign-key "$keys/release.pem")

echo "== serving it on https://127.0.0.1:$port"
trap 'nginx_stop' EXIT
serve_over_test_tls "$www" "$state" "$port"

echo "== starting the updater window"
work=$home/com.velmorant.updater
rm -f "$work/plx-report.txt"
export XDG_DATA_HOME=$home XDG_RUNTIME_DIR=$state/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
start=$(date +%s.%N)
set +e
if [ -n "${DISPLAY:-}" ]; then "$updater"; else xvfb-run -a -s "-screen 0 1024x860x24 -noreset" "$updater"; fi
code=$?
set -e
printf 'updater exited with code %s after %.1f s\n' "$code" "$(echo "$(date +%s.%N) - $start" | bc -l)"
[ "$code" -eq 0 ] || { echo "the update failed; see $work/updater.log" >&2; exit "$code"; }

for _ in $(seq 1 100); do [ -f "$work/plx-report.txt" ] && break; sleep 0.2; done
echo
echo "work directory: $work"
echo "session log:    $work/updater.log"
echo "last session:"
awk '/^Session: /{buf=""} {buf=buf $0 "\n"} END {printf "%s", buf}' "$work/updater.log" | sed 's/^/  /'
echo "the Java program reported:"
if [ -f "$work/plx-report.txt" ]; then sed 's/^/  /' "$work/plx-report.txt"; else echo "  nothing (it did not start)"; exit 1; fi
