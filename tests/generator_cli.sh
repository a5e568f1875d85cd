#!/usr/bin/env bash
# The generator as publishers run it: the real program in a real folder, no display.
set -euo pipefail
program=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Mode selection: the switch anywhere, exact and case-sensitive.
mkdir -p "$work/rel/bin" && cd "$work/rel"
printf 'hello' > bin/tool && printf 'x' > plx.jar
env -u DISPLAY -u WAYLAND_DISPLAY "$program" --os linux -g > out.txt || fail "generator exited non-zero"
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

for args in "-G" "--Generate" "--gen" "-gx" ""; do
  set +e; "$program" $args >/dev/null 2>&1 </dev/null; code=$?; set -e
  # Without the switch the updater mode runs, which never prints the generator's frame.
  "$program" $args 2>/dev/null </dev/null | grep -q 'JSON Generator' && fail "'$args' selected the generator"
  : "$code"
done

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
echo "generator_cli: 1 passed, 0 failed"
