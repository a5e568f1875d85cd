# SPDX-License-Identifier: MIT
# Sourced by the publisher's end-to-end tests after they set `here` (the source tree) and `program`:
# the S3 store with its bucket and a scratch folder, both gone on exit, and what the tests share.
#   scratch, bucket                   the scratch folder (readable by nginx's workers), the bucket
#   fail MESSAGE                      fails the test, showing the last command's output and errors
#   publish_before_cleanup            defined by the test when it has more to stop first on exit
#   cdn_start [LOCATION_EXTRA]        nginx over HTTPS (the test PKI in $scratch/pki) in front of the
#                                     bucket's app/, as a CDN would be; sets `base`
#   make_release DIR PLX A_TEXT A_BYTES COMMON_BYTES
#                                     a release: plx.jar, lib/a.bin (A_TEXT repeated), lib/common.bin
#                                     and the launcher, listed by digest and signed with the test key
#                                     ($scratch/keys/signer.pem)
source "$here/scripts/lib/nginx.sh"
source "$here/tests/support/s3_test_store.sh"

scratch=$(mktemp -d)
chmod 755 "$scratch"
publish_cleanup() {
  if declare -F publish_before_cleanup > /dev/null; then publish_before_cleanup; fi
  nginx_stop
  s3_store_stop
  rm -rf "$scratch"
}
trap publish_cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch"/out "$scratch"/err; do [ -f "$f" ] && sed 's/^/  | /' "$f" >&2; done
  exit 1
}

unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export QT_QPA_PLATFORM=offscreen
bucket=korvane-rel
s3_store_start "$scratch" "$bucket"
bash "$here/tests/support/make-test-pki.sh" "$scratch/pki" > /dev/null
bash "$here/tests/support/make-test-signing-keys.sh" "$scratch/keys" > /dev/null

cdn_start() {
  export NGINX_SERVER_EXTRA="location /app/ { proxy_pass http://127.0.0.1:$S3_PORT/$bucket/app/;${1:+ $1} }"
  nginx_start "$scratch/www" "$scratch/pki/server.pem" "$scratch/pki/server.key" "$scratch/nginx"
  base=https://127.0.0.1:$NGINX_PORT/app
}

make_release() {
  mkdir -p "$1/lib" "$1/java-17-openjdk-amd64/bin"
  printf '%s' "$2" > "$1/plx.jar"
  head -c "$4" < <(yes "$3") > "$1/lib/a.bin"
  head -c "$5" < <(yes common) > "$1/lib/common.bin"
  printf '#!/bin/sh\nexit 0\n' > "$1/java-17-openjdk-amd64/bin/java"
  (cd "$1" && "$program" -g --os linux --base-url "$base" --layout by-digest --sign-key "$scratch/keys/signer.pem" \
    > /dev/null) || fail "generator failed for $1"
}
