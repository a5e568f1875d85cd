#!/usr/bin/env bash
# The window as a blind user hears it: GNOME's screen reader Orca beside the real program, under an
# X server, a private session bus and the AT-SPI bus; Orca's debug log records every utterance and
# tests/a11y_orca.py reads it. Speech goes through speech-dispatcher and espeak-ng into libao's null
# driver (without a sound server speech-dispatcher hangs), all under a scratch HOME.
# Usage: a11y_orca.sh PROGRAM PKI_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/xvfb.sh"
program=$1
pki=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$scratch/runtime && mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/speech-dispatcher" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
cat > "$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf" <<'CONF'
AudioOutputMethod "libao"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
CONF
echo "default_driver=null" > "$HOME/.libao"

in_xvfb dbus-run-session -- bash "$here/support/a11y_session.sh" \
  "$here/a11y_orca.py" "$program" "$pki" "$scratch"
