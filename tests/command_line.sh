#!/usr/bin/env bash
# The program's own command line: help and version answer at once, with the exit status a shell
# expects, and never open a window or touch a work directory; any other argument starts the updater.
# Usage: command_line.sh PROGRAM VERSION
set -euo pipefail
program=$(readlink -f "$1")
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# No display, and should the updater start after all, its requests go to a closed loopback port and
# its work directory into the scratch folder.
unset DISPLAY WAYLAND_DISPLAY no_proxy NO_PROXY
export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# run EXPECTED_STATUS ARGS...: runs the program in a fresh folder holding one file; its output goes
# to $out and $err, outside that folder.
out=$work/out.txt
err=$work/err.txt
run() {
  local expected=$1 code
  shift
  rm -rf "$work/rel" && mkdir -p "$work/rel/bin" && printf 'hello' > "$work/rel/bin/tool"
  cd "$work/rel"
  set +e
  timeout 30 "$program" "$@" > "$out" 2> "$err" < /dev/null
  code=$?
  set -e
  [ "$code" -eq "$expected" ] || fail "'$*': exit status $code, expected $expected; stderr: $(cat "$err")"
  [ ! -e "$XDG_DATA_HOME/com.velmorant.updater" ] || fail "'$*' started the updater (work directory created)"
}

# Help and version of the updater: standard output only, nothing else happens.
for args in "--help" "-h" "-platform offscreen --help" "--version"; do
  # shellcheck disable=SC2086 # the rows are word lists
  run 0 $args
  [ ! -s "$err" ] || fail "'$args' wrote to standard error: $(cat "$err")"
  [ ! -e files.json ] || fail "'$args' wrote a manifest"
done
# The answer comes before any application object: on the X11 platform without a display, Qt would
# abort the process.
for args in "--help" "--version" "-g --help"; do
  # shellcheck disable=SC2086
  QT_QPA_PLATFORM=xcb run 0 $args
done
run 0 --help
grep -q '^Usage: korvane-updater \[OPTION\]$' "$out" || fail "--help: $(cat "$out")"
grep -q -- '--generate --help' "$out" || fail "--help does not point to the generator's help"
run 0 --version
[ "$(cat "$out")" = "korvane-updater $version" ] || fail "--version printed '$(cat "$out")'"

# The generator's help wherever the switch stands; nothing scanned or written.
for args in "-g --help" "--help --generate" "--os linux -g -h" "-g --version"; do
  # shellcheck disable=SC2086
  run 0 $args
  [ ! -e files.json ] || fail "'$args' wrote a manifest"
  grep -q 'JSON Generator' "$out" && fail "'$args' ran the generator"
  [ ! -s "$err" ] || fail "'$args' wrote to standard error: $(cat "$err")"
done
run 0 -g --help
for option in --os --base-url --ignore --run --output --sign-key --serial --expires --app; do
  grep -q -- "^  $option [A-Z]" "$out" || fail "generator help lacks $option: $(cat "$out")"
done
grep -q '(default: https://download.velmorant.com/app)' "$out" || fail "generator help lacks the default base URL"
grep -q "root/N.json" "$out" || fail "generator help does not describe key rotation"
run 0 -g --version
[ "$(cat "$out")" = "korvane-updater $version" ] || fail "-g --version printed '$(cat "$out")'"

# An option's value is never taken for a switch: these run the generator.
run 0 -g --output --help
[ -f ./--help ] && [ ! -e files.json ] || fail "--output --help did not write the manifest to '--help'"
grep -q '  ADD   bin/tool  (5 B)' "$out" || fail "--output --help: $(cat "$out")"
run 0 --run --version -g
grep -q '^ *"--version"$' files.json || fail "--run --version: $(cat files.json)"

# "--bogus --help" is help all the same.
run 0 --bogus --help
grep -q '^Usage: korvane-updater \[OPTION\]$' "$out" || fail "--bogus --help: $(cat "$out")"
grep -q '128 + N' "$out" || fail "--help does not give the exit status of a signal"
grep -q 'for a wrong argument' "$out" && fail "--help still names an exit status for wrong arguments"

# Anything else starts the updater, with a warning on standard error naming what it passed over:
# wrong spellings of the switch, unknown options and stray words alike. Each start is ended by
# SIGTERM once its session has begun (exit status 128 + 15).
starts_updater() {
  local code
  rm -rf "$XDG_DATA_HOME" && mkdir -p "$work/rel" && cd "$work/rel"
  # Ended by a signal, the program leaves its suspended run behind on purpose; under ASan the leak
  # report at exit would replace the exit status this checks.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$program" "$@" > "$out" 2> "$err" < /dev/null &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -qs '^Session: ' "$XDG_DATA_HOME/com.velmorant.updater/updater.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  set +e
  wait "$pid"
  code=$?
  set -e
  [ "$code" -eq 143 ] || fail "'$*': exit status $code, expected 143 (a started updater ended by SIGTERM); stderr: $(cat "$err")"
  grep -qs 'Session: ' "$XDG_DATA_HOME/com.velmorant.updater/updater.log" || fail "'$*' did not start the updater"
}
for args in "-G" "--Generate" "--gen" "--generatex" "-gx" "--os=-g" "--bogus" "--" "-" "foo"; do
  # shellcheck disable=SC2086
  starts_updater $args
  first=${args%% *}
  grep -qF "korvane-updater: unrecognised argument '$first' passed over" "$err" \
    || fail "'$args': no warning naming '$first': $(cat "$err")"
done
rm -rf "$XDG_DATA_HOME"
echo "command_line: 1 passed, 0 failed"
