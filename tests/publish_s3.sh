#!/usr/bin/env bash
# Publishing against a real S3 server: s3rver behind a proxy that recomputes every request's AWS
# Signature V4 with botocore (a signing fault fails here), Debian's awscli as the reference client,
# and the updater's console driver installing what was published through nginx over HTTPS.
# Usage: publish_s3.sh PROGRAM UPDATE_DRIVER
set -euo pipefail
program=$(readlink -f "$1")
driver=$(readlink -f "$2")
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/tests/support/publish_test_setup.sh"

access_key=$ACCESS_KEY
secret_key=$SECRET_KEY
endpoint=$ENDPOINT
requests=$REQUESTS

"$program" --publish --help | grep -q '^Usage: korvane-updater --publish DIR' || fail "--publish --help"

fetch() { awsx s3 cp "s3://$bucket/app/$1" - 2> /dev/null; }
header_of() { awsx s3api head-object --bucket "$bucket" --key "app/$1" --query "$2" --output text; }
exists() { awsx s3api head-object --bucket "$bucket" --key "app/$1" > /dev/null 2>&1; }
object_of() { echo "objects/$(sha256sum "$1" | cut -d' ' -f1)"; }

publish() {
  AWS_ACCESS_KEY_ID=${KEY_ID:-$access_key} AWS_SECRET_ACCESS_KEY=${SECRET:-$secret_key} \
    "$program" --publish "$1" --to "s3://${BUCKET:-$bucket}/app" --endpoint "$endpoint" --region "$S3_REGION" \
    "${@:2}" > "$scratch/out" 2> "$scratch/err"
}

# The download host: nginx over HTTPS in front of the bucket, as a CDN would be.
cdn_start
# plx.jar and lib/a.bin change between releases, lib/common.bin never.
for n in 1 2 3 4; do make_release "$scratch/rel$n" "plx release $n" "seed $n" 150000 70000; done
sig() { cat "$scratch/rel$1/files.json.sig"; }

# --- Release 1: objects first with immutable caching, then the signature, the manifest last.
publish "$scratch/rel1" --keep 2 --grace 0 || fail "publishing release 1"
grep -q '  PUT   objects/.*  plx.jar (13 B)' "$scratch/out" || fail "no progress line for plx.jar"
grep -q '  Uploaded : 4 object(s)' "$scratch/out" || fail "summary of release 1"
[ "$(fetch files.json | sha256sum)" = "$(sha256sum < "$scratch/rel1/files.json")" ] || fail "files.json of release 1"
[ "$(fetch files.json.sig)" = "$(sig 1)" ] || fail "files.json.sig of release 1"
[ "$(header_of files.json CacheControl)" = no-cache ] || fail "files.json must be no-cache"
[ "$(header_of "$(object_of "$scratch/rel1/plx.jar")" CacheControl)" = "public, max-age=31536000, immutable" ] \
  || fail "objects must be immutable"
[ "$(fetch "$(object_of "$scratch/rel1/lib/a.bin")" | sha256sum)" = "$(sha256sum < "$scratch/rel1/lib/a.bin")" ] \
  || fail "object bytes differ"
order=$(grep -E '^PUT' "$requests" | awk '{print $2}' | sed "s#^/$bucket/app/##" | sed 's#/.*##' | uniq | tr '\n' ' ')
[ "$order" = "objects files.json.sig files.json published.json " ] || fail "upload order: $order"
grep -q ' 403 ' "$requests" && fail "a request of ours failed its signature check"

# --- The same folder again sends no bytes at all.
before=$(wc -l < "$requests")
publish "$scratch/rel1" --keep 2 --grace 0 || fail "publishing release 1 again"
grep -q '  Uploaded : 0 object(s), 0 B' "$scratch/out" || fail "a repeated publish uploaded objects"
tail -n +"$((before + 1))" "$requests" | grep -q '^PUT' && fail "a repeated publish sent a PUT"

# --- Release 2: its signature line goes beside release 1's, before its manifest.
publish "$scratch/rel2" --keep 2 --grace 0 || fail "publishing release 2"
[ "$(fetch files.json.sig)" = "$(printf '%s\n%s' "$(sig 2)" "$(sig 1)")" ] || fail "signature lines after release 2"
[ "$(fetch files.json | sha256sum)" = "$(sha256sum < "$scratch/rel2/files.json")" ] || fail "files.json of release 2"
grep -q '  HAVE  objects/.*  lib/common.bin' "$scratch/out" || fail "unchanged object uploaded again"

# --- Release 3 with the default grace: release 1's lines go, its objects wait out the grace.
publish "$scratch/rel3" --keep 2 || fail "publishing release 3"
[ "$(fetch files.json.sig)" = "$(printf '%s\n%s' "$(sig 3)" "$(sig 2)")" ] || fail "signature lines after release 3"
grep -q '  Pruned   : 0 object(s)' "$scratch/out" || fail "pruned within the grace period"
exists "$(object_of "$scratch/rel1/plx.jar")" || fail "release 1's object went before its grace ended"
# Without a grace period, the objects only release 1 named go; what releases 2 and 3 name stays.
publish "$scratch/rel3" --keep 2 --grace 0 || fail "publishing release 3 again"
grep -q '  Pruned   : 2 object(s)' "$scratch/out" || fail "pruning release 1's objects"
exists "$(object_of "$scratch/rel1/plx.jar")" && fail "release 1's plx.jar was kept"
exists "$(object_of "$scratch/rel1/lib/a.bin")" && fail "release 1's a.bin was kept"
for f in plx.jar lib/a.bin lib/common.bin; do
  exists "$(object_of "$scratch/rel2/$f")" || fail "release 2's $f was pruned"
  exists "$(object_of "$scratch/rel3/$f")" || fail "release 3's $f was pruned"
done
[ "$(fetch published.json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["releases"]))')" = 2 ] \
  || fail "the index should keep two releases"

# --- The updater installs the published release through the caching HTTPS front.
work=$scratch/work
"$driver" "$base/files.json" "$work" --trust "$scratch/pki/ca.pem" --pause-ms 0 > "$scratch/out" 2> "$scratch/err" \
  || fail "the updater could not install the published release"
for f in plx.jar lib/a.bin lib/common.bin; do cmp -s "$scratch/rel3/$f" "$work/$f" || fail "installed $f differs"; done

served_manifest() { fetch files.json | sha256sum; }
release3=$(sha256sum < "$scratch/rel3/files.json")
still_release3() {
  [ "$(served_manifest)" = "$release3" ] || fail "$1: files.json is no longer release 3"
  [ "$(fetch files.json.sig)" = "$(printf '%s\n%s' "$(sig 3)" "$(sig 2)")" ] || fail "$1: files.json.sig changed"
}

# --- Faults: each says what went wrong, exits 1, and release 3 stays served.
expect_error() { # NAME PATTERN, after a publish that must have failed with status 1
  [ "$3" = 1 ] || fail "$1: exit status $3"
  grep -q "^Error: .*$2" "$scratch/err" || fail "$1: no 'Error: ...$2' message"
  grep -q "$secret_key" "$scratch/out" "$scratch/err" && fail "$1: the secret key was printed"
  still_release3 "$1"
}
set +e
SECRET=wrong-secret publish "$scratch/rel4"; expect_error "bad secret" SignatureDoesNotMatch $?
KEY_ID=AKIAUNKNOWN publish "$scratch/rel4"; expect_error "unknown key" InvalidAccessKeyId $?
BUCKET=no-such-bucket publish "$scratch/rel4"; expect_error "wrong bucket" "the bucket 'no-such-bucket' does not exist" $?
AWS_ACCESS_KEY_ID= "$program" --publish "$scratch/rel4" --to "s3://$bucket/app" --endpoint "$endpoint" \
  > "$scratch/out" 2> "$scratch/err"
expect_error "no credentials" "AWS_ACCESS_KEY_ID" $?
printf 'changed' > "$scratch/rel4/plx.jar.new" && cp "$scratch/rel4/plx.jar" "$scratch/plx.keep"
mv "$scratch/rel4/plx.jar.new" "$scratch/rel4/plx.jar"
before=$(wc -l < "$requests")
publish "$scratch/rel4"
status=$?
[ "$(wc -l < "$requests")" = "$before" ] || fail "a folder that does not match its manifest sent requests"
expect_error "changed file" "generate the release again" $status
mv "$scratch/plx.keep" "$scratch/rel4/plx.jar"
(cd "$scratch/rel1" && "$program" -g --os linux --base-url "$base" --output ../by-path.json > /dev/null)
mkdir -p "$scratch/bypath" && cp -r "$scratch/rel1/." "$scratch/bypath/" && cp "$scratch/by-path.json" "$scratch/bypath/files.json"
rm -f "$scratch/bypath/files.json.sig"
publish "$scratch/bypath"; expect_error "by-path release" "generate the release with --layout by-digest" $?
# The store failing on release 4's a.bin.
object_of "$scratch/rel4/lib/a.bin" > "$scratch/proxy/fail"
publish "$scratch/rel4"; expect_error "server error" "500 InternalError" $?
# The connection cut in the middle of release 4's a.bin.
object_of "$scratch/rel4/lib/a.bin" > "$scratch/proxy/cut"
publish "$scratch/rel4"; expect_error "cut upload" "objects/" $?
grep -q '^PUT .* cut ' "$requests" || fail "the proxy did not cut the upload"
set -e
# Published again, release 4 completes: what was sent before is not sent twice.
publish "$scratch/rel4" --keep 2 --grace 0 || fail "publishing release 4 after the cut"
[ "$(served_manifest)" = "$(sha256sum < "$scratch/rel4/files.json")" ] || fail "files.json of release 4"
grep -q '  HAVE  objects/.*  plx.jar' "$scratch/out" || fail "plx.jar sent before the cut was sent again"

# --- Killed at random moments: whatever is served is a whole release (every object it names is
# there, its signature line too), and the next publish completes.
make_release "$scratch/rel5" "plx release 5" "seed 5" 150000 70000
for i in $(seq 1 40); do printf 'file %s of release 5' "$i" > "$scratch/rel5/lib/f$i.txt"; done
(cd "$scratch/rel5" && "$program" -g --os linux --base-url "$base" --layout by-digest \
  --sign-key "$scratch/keys/signer.pem" > /dev/null) || fail "generator failed for release 5"
whole_release_served() {
  fetch files.json > "$scratch/served.json"
  local served_sha line
  served_sha=$(sha256sum < "$scratch/served.json")
  case "$served_sha" in
    "$(sha256sum < "$scratch/rel4/files.json")") line=$(sig 4) ;;
    "$(sha256sum < "$scratch/rel5/files.json")") line=$(sig 5) ;;
    *) fail "$1: files.json is neither release 4 nor 5" ;;
  esac
  fetch files.json.sig | grep -qxF "$line" || fail "$1: the served manifest's signature line is missing"
  python3 -c 'import json,sys
for e in json.load(open(sys.argv[1]))["osFileList"][0]["fileList"]: print(e["url"].split("/app/", 1)[1])' \
    "$scratch/served.json" > "$scratch/served.objects"
  local key
  while read -r key; do
    # Straight at the store (the listing is long; awscli starts slowly).
    curl -sf -o /dev/null -I "http://127.0.0.1:$S3_PORT/$bucket/app/$key" \
      || fail "$1: the served manifest names $key, which is not there"
  done < "$scratch/served.objects"
}
for round in 1 2 3; do
  AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret_key "$program" --publish "$scratch/rel5" \
    --to "s3://$bucket/app" --endpoint "$endpoint" --region "$S3_REGION" > "$scratch/out" 2> "$scratch/err" &
  victim=$!
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL "$victim" 2> /dev/null || true
  wait "$victim" 2> /dev/null || true
  whole_release_served "kill $round"
done
publish "$scratch/rel5" --keep 2 --grace 0 || fail "publishing release 5 after the kills"
[ "$(served_manifest)" = "$(sha256sum < "$scratch/rel5/files.json")" ] || fail "files.json of release 5"
whole_release_served "after the kills"

# --- Temporary credentials: the session token is sent and signed.
s3_proxy_start "$scratch/proxy-token" "token-$secret_key"
endpoint=http://127.0.0.1:$PROXY_PORT
AWS_SESSION_TOKEN="token-$secret_key" publish "$scratch/rel4" || fail "publishing with a session token"
set +e
publish "$scratch/rel4"
status=$?
set -e
[ "$status" = 1 ] && grep -q '^Error: .*InvalidToken' "$scratch/err" || fail "a missing session token went unnoticed"

echo "publish_s3: all checks passed"
