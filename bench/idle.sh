#!/usr/bin/env bash
# What a start costs on the wire, counted in bytes by a relay between the update run and nginx
# (HTTP/2, JSON gzip-compressed on the fly at level 6, as the README tells publishers to serve):
#   demo      the demo's release (launcher, jar), signed: an unchanged start
#   large     ENTRIES (100,000) + 2 files, a ~15.8 MB compact manifest, signed: an unchanged start
#   changed   a 1,000-entry manifest (written by the generator, indented) replaced by a new one
# "before" is how starts went before conditional requests, compression and the shared connection:
# the manifest whole and uncompressed on a connection of its own and the signature on another,
# fetched here by curl over the same libcurl (BASELINE_BUILD=DIR runs that build's driver instead).
# Bytes are not disturbed by a busy machine; the times printed beside them are, and need a quiet one.
# Usage: bench/idle.sh [BUILD_DIR] [ENTRIES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
entries=${2:-100000}
source "$here/bench/lib.sh"
bench_prologue "${1:-}"
[ -x "$program" ] || program=$here/build/debug/host/korvane-updater # the generator only writes manifests
baseline_driver=""
[ -n "${BASELINE_BUILD:-}" ] && baseline_driver=$(readlink -f "$BASELINE_BUILD")/tests/support/korvane-update-driver
relay_pid=""
trap '[ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null; nginx_stop; rm -rf "$scratch"' EXIT

keys=$scratch/keys
bash "$here/tests/support/make-test-signing-keys.sh" "$keys" > /dev/null
sign() { # the .sig beside manifest $1, as the generator writes it
  printf '%s\n' "$(openssl pkeyutl -sign -inkey "$keys/signer.pem" -rawin -in "$1" | base64 -w0)" > "$1.sig"
}

export NGINX_HTTP2=1
export NGINX_SERVER_EXTRA="gzip on; gzip_comp_level 6; gzip_types application/json;"
serve_over_test_tls "$scratch/www" "$scratch"
python3 "$here/bench/byte_relay.py" "$NGINX_PORT" "$scratch/relay.port" "$scratch/relay.counts" &
relay_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/relay.port" ] && break; sleep 0.05; done
relay_port=$(cat "$scratch/relay.port")
origin="https://127.0.0.1:$relay_port"

count() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" "$scratch/relay.counts"; }
settle() { # until every relayed connection closed (bounded)
  for _ in $(seq 1 200); do [ "$(count open)" = 0 ] && return 0; sleep 0.05; done
  echo "relay connections still open" >&2
}
mark() { settle; mark_bytes=$(count to_client); mark_up=$(count to_server); mark_connections=$(count connections); }
since_mark() { # bytes from the server, bytes to it, connections since mark
  settle
  echo "$(($(count to_client) - mark_bytes)) $(($(count to_server) - mark_up)) $(($(count connections) - mark_connections))"
}

now_start() { # $1 manifest URL, $2 work directory: this build's run; prints "bytes up connections seconds"
  mark
  local start
  start=$(now)
  "$driver" "$1" "$2" --trust "$TEST_CA" --pause-ms 0 --manifest-key "$keys/signer.pub.pem" > "$scratch/run.out" \
    || { cat "$scratch/run.out" >&2; exit 1; }
  echo "$(since_mark) $(echo "$(now) - $start" | bc -l)"
}

before_start() { # the same start as it went before
  mark
  if [ -n "$baseline_driver" ]; then
    "$baseline_driver" "$1" "$2" --trust "$TEST_CA" --pause-ms 0 > /dev/null || exit 1
  else
    curl -s -o /dev/null --cacert "$TEST_CA" "$1"
    curl -s -o /dev/null --cacert "$TEST_CA" "$1.sig"
  fi
  since_mark
}

report() { # $1 case, $2 "now" figures, $3 "before" figures
  read -r bytes up connections seconds <<< "$2"
  read -r before_bytes before_up before_connections <<< "$3"
  printf '%-8s now: %9d bytes from the server, %6d to it, %d connection(s), %.2f s (quiet machine only)\n' \
    "$1" "$bytes" "$up" "$connections" "$seconds"
  printf '%-8s before: %9d bytes from the server, %6d to it, %d connection(s)\n' \
    "$1" "$before_bytes" "$before_up" "$before_connections"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The demo's release: an unchanged start.
demo=$scratch/www/demo
bench_application "$demo"
(cd "$demo" && "$program" -g --os linux --base-url "$origin/demo" --sign-key "$keys/signer.pem" > /dev/null)
now_start "$origin/demo/files.json" "$scratch/demo-work" > /dev/null
ours=$(now_start "$origin/demo/files.json" "$scratch/demo-work")
before=$(before_start "$origin/demo/files.json" "$scratch/demo-work")
report demo "$ours" "$before"

# A large release: files copied in place (the first start checks them all), then an unchanged start.
# At the top of the server, as bench/scale.sh has it: longer addresses would pass the 16 MiB cap.
large=$scratch/www
bench_application "$large"
many_files_release "$large" "$origin" "$entries" 1 com.velmorant.updater # signed: serial and app
sign "$large/files.json"
mkdir -p "$scratch/large-work"
(cd "$large" && cp -a d[0-9]* java-17-openjdk-amd64 plx.jar "$scratch/large-work/")
chmod +x "$scratch/large-work/java-17-openjdk-amd64/bin/java"
first=$(now_start "$origin/files.json" "$scratch/large-work")
read -r first_bytes _ <<< "$first"
echo "large: $((entries + 2)) entries, manifest $(stat -c %s "$large/files.json") bytes;" \
  "first start after the upgrade (compressed): $first_bytes bytes from the server"
ours=$(now_start "$origin/files.json" "$scratch/large-work")
before=$(before_start "$origin/files.json" "$scratch/large-work")
report large "$ours" "$before"

# A changed manifest of 1,000 entries: what its new version costs on the wire.
changed=$scratch/www/changed
bench_application "$changed"
for d in $(seq -w 1 10); do
  mkdir -p "$changed/lib/group$d"
  for n in $(seq -w 1 100); do head -c 64 /dev/urandom > "$changed/lib/group$d/library$n.jar"; done
done
gen_changed() { (cd "$changed" && "$program" -g --os linux --base-url "$origin/changed" --sign-key "$keys/signer.pem" \
  > /dev/null); }
gen_changed
now_start "$origin/changed/files.json" "$scratch/changed-work" > /dev/null
head -c 64 /dev/urandom > "$changed/lib/group01/library001.jar"
gen_changed
access=$scratch/nginx/access.log
log_before=$(wc -l < "$access")
now_start "$origin/changed/files.json" "$scratch/changed-work" > /dev/null
raw=$(stat -c %s "$changed/files.json")
sent=$(tail -n +"$((log_before + 1))" "$access" | grep '"GET /changed/files.json ' | awk '{s += $10} END {print s}')
printf 'changed: %d-entry manifest of %d bytes sent as %d bytes of body (%.1f %%; before: %d, 100 %%)\n' \
  "$(manifest_entries "$changed/files.json")" "$raw" "$sent" "$(echo "100 * $sent / $raw" | bc -l)" "$raw"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
