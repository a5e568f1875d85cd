#!/usr/bin/env bash
# The generator as publishers run it: the real program in a real folder, no display.
set -euo pipefail
program=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every run here is the generator, which needs no display. Should one start the updater after all, it
# opens no window on the desktop and reaches no server (a closed loopback port as proxy).
unset DISPLAY WAYLAND_DISPLAY no_proxy NO_PROXY
export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$work/data
export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9

# The switch after the options.
mkdir -p "$work/rel/bin" && cd "$work/rel"
printf 'hello' > bin/tool && printf 'x' > plx.jar
"$program" --os linux -g > out.txt || fail "generator exited non-zero"
grep -q '  ADD   bin/tool  (5 B)' out.txt || fail "report lacks the ADD line"
[ "$(tail -c 1 files.json | od -An -c | tr -d ' ')" = "}" ] || fail "manifest must end with the closing brace"

# An independent JSON writer with two-space indentation produces the same bytes.
if command -v python3 >/dev/null; then
  python3 - <<'PY' || fail "manifest differs from python's json.dumps"
import json, sys
raw = open('files.json', 'rb').read()
again = json.dumps(json.loads(raw.decode('utf-8')), indent=2, ensure_ascii=False).encode('utf-8')
sys.exit(0 if raw == again else 1)
PY
fi

# Failures as an unprivileged user: an unreadable file and an unlistable folder stop the run with a
# message on standard error, no summary and the earlier manifest untouched.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  for victim in sub/locked.txt sub; do
    rm -rf "$work/f" && mkdir -p "$work/f/sub" && printf 'x' > "$work/f/sub/locked.txt"
    printf 'old' > "$work/f/files.json"
    chown -R nobody "$work/f" && chmod 755 "$work"
    chmod 000 "$work/f/$victim"
    set +e
    (cd "$work/f" && setpriv --reuid=nobody --regid=nogroup --clear-groups "$program" -g > "$work/out" 2> "$work/err")
    code=$?
    set -e
    chmod 755 "$work/f/$victim"
    [ "$code" -ne 0 ] || fail "unreadable $victim: exit code 0"
    grep -q '^Error: cannot ' "$work/err" || fail "unreadable $victim: no error on standard error"
    grep -q 'Scanned' "$work/out" && fail "unreadable $victim: summary printed"
    [ "$(cat "$work/f/files.json")" = old ] || fail "unreadable $victim: manifest replaced"
  done
fi
# Signing with a key from the openssl command: openssl itself accepts the written signature, and a
# wrong key writes nothing at all.
mkdir -p "$work/keys" "$work/signed/bin" && cd "$work/signed"
openssl genpkey -algorithm ed25519 -out "$work/keys/release.pem" 2>/dev/null
openssl pkey -in "$work/keys/release.pem" -pubout -out "$work/keys/release.pub.pem"
printf 'hello' > bin/tool
"$program" -g --os linux --sign-key "$work/keys/release.pem" > out.txt 2> err.txt || fail "signed run failed: $(cat err.txt)"
[ -s files.json.sig ] || fail "no files.json.sig"
grep -q '^  "serial": [0-9]*,$' files.json || fail "signed manifest lacks the serial"
base64 -d files.json.sig > "$work/sig.bin" || fail "files.json.sig is not base64"
openssl pkeyutl -verify -pubin -inkey "$work/keys/release.pub.pem" -rawin -in files.json -sigfile "$work/sig.bin" \
  > /dev/null || fail "openssl rejects the written signature"
printf ' ' >> files.json
openssl pkeyutl -verify -pubin -inkey "$work/keys/release.pub.pem" -rawin -in files.json -sigfile "$work/sig.bin" \
  > /dev/null 2>&1 && fail "openssl accepts the signature for changed bytes"

mkdir -p "$work/refused" && cd "$work/refused" && printf 'x' > a.txt
set +e
"$program" -g --sign-key "$work/keys/release.pub.pem" > out.txt 2> err.txt
code=$?
set -e
[ "$code" -eq 1 ] || fail "public key as signing key: exit code $code"
grep -q '^Error: .*public key' err.txt || fail "public key as signing key: $(cat err.txt)"
[ ! -e files.json ] && [ ! -e files.json.sig ] || fail "public key as signing key: files written"
# A mistyped option is named on standard error; the run is otherwise what it is without it.
mkdir -p "$work/typo" && cd "$work/typo" && printf 'x' > a.txt
"$program" -g --sing-key "$work/keys/release.pem" > out.txt 2> err.txt || fail "typo: exit code $?"
grep -qxF "korvane-updater: unrecognised argument '--sing-key' passed over" err.txt || fail "typo: $(cat err.txt)"
[ "$(wc -l < err.txt)" -eq 2 ] || fail "typo: one line per passed-over argument expected: $(cat err.txt)"
grep -q 'Written → files.json' out.txt || fail "typo: $(cat out.txt)"
[ ! -e files.json.sig ] || fail "typo: a signature was written"

# Patches against real folders: the generator replaces only its own patches/ and never deletes or
# writes what it did not write, in the release or beyond a link.
mkdir -p "$work/old" "$work/pub" "$work/outside" && cd "$work/pub"
head -c 200000 /dev/urandom > big.bin && cp big.bin "$work/old/big.bin" && printf 'new' >> big.bin
printf 'outside' > "$work/outside/keep.txt"
"$program" -g --previous ../old > "$work/out.txt" 2> "$work/err.txt" || fail "patches: $(cat "$work/err.txt")"
"$program" -g --previous ../old > "$work/out.txt" 2> "$work/err.txt" || fail "again: $(cat "$work/err.txt")"
[ "$(find patches -mindepth 1 | wc -l)" -eq 1 ] || fail "patches: $(find patches)"
find patches -mindepth 1 -printf '%f\n' | grep -Eqx '[0-9a-f]{64}-[0-9a-f]{64}\.zst' || fail "patches: $(find patches)"
# refused PATTERN ARGS...: exit 1 with the error, no manifest written, everything else as it was.
tree() { (cd "$work" && find pub outside -printf '%p %y %s %l\n' | sort); }
refused() {
  local pattern=$1 code before
  shift
  rm -f files.json
  before=$(tree)
  set +e
  "$program" -g --previous ../old "$@" > "$work/out.txt" 2> "$work/err.txt"
  code=$?
  set -e
  [ "$code" -eq 1 ] || fail "refused $*: exit code $code"
  grep -q "^Error: $pattern" "$work/err.txt" || fail "refused $*: $(cat "$work/err.txt")"
  grep -q 'Written' "$work/out.txt" && fail "refused $*: reported success"
  [ "$(tree)" = "$before" ] || fail "refused $*: files changed"
}
printf 'hotfix' > patches/hotfix.jar
refused "the folder 'patches' holds files the generator did not write (patches/hotfix.jar)"
[ "$(cat patches/hotfix.jar)" = hotfix ] || fail "hotfix.jar changed"
rm -rf patches && ln -s ../outside patches
refused "'patches' is a link"
[ "$(cat "$work/outside/keep.txt")" = outside ] || fail "a file behind the link changed"
rm patches
refused "the output 'patches/files.json' lies inside the folder 'patches'" --output patches/files.json
[ ! -e patches ] || fail "--output patches/files.json made the folder"
[ ! -e "$XDG_DATA_HOME" ] || fail "a run started the updater"
echo "generator_cli: 1 passed, 0 failed"
