# SPDX-License-Identifier: MIT
# Sourced: in_xvfb COMMAND... runs COMMAND under a fresh Xvfb. xvfb-run -a only looks for lock files
# in /tmp, so a display number whose socket another X server already holds (one in another mount
# namespace shares the abstract socket) passes its check and the clients reach the wrong server.
# The command therefore starts only once the display answers with our cookie; when it does not,
# the next display number is tried (three in all).
# -noreset: the server must not reset when its last client leaves (AT-SPI's clients come and go).
in_xvfb() {
  local attempt rc
  for attempt in 1 2 3; do
    rc=0
    xvfb-run -n $((100 + attempt * 50 + RANDOM % 50)) -a -s "-screen 0 1280x1024x24 -noreset" \
      bash -c 'for _ in $(seq 1 50); do xdotool getdisplaygeometry > /dev/null 2>&1 && exec "$@"; sleep 0.1; done
               echo "display $DISPLAY does not answer" >&2; exit 75' in_xvfb "$@" || rc=$?
    [ "$rc" = 75 ] || return "$rc"
  done
  return 75
}
