#!/usr/bin/env bash
# The Debian package: built with CPack from this build tree, unpacked into a scratch root (dpkg -x),
# inspected, and its program run as the manifest generator.
# Usage: package_deb.sh BUILD_DIR
set -euo pipefail
build=$(readlink -f "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1) \
  || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb --info "$deb" > "$scratch/info"
grep -q '^ Package: korvane-updater$' "$scratch/info" || fail "package name"
depends=$(sed -n 's/^ Depends: //p' "$scratch/info")
for d in libqt6widgets6 libqt6core6 libcurl4 libssl3 qt6-image-formats-plugins unzip; do
  echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
done

dpkg -x "$deb" "$scratch/root"
[ -x "$scratch/root/usr/bin/korvane-updater" ] || fail "no /usr/bin/korvane-updater"
desktop=$scratch/root/usr/share/applications/com.velmorant.updater.desktop
[ -f "$desktop" ] || fail "no desktop entry"
grep -q '^Exec=korvane-updater$' "$desktop" || fail "desktop entry does not start the program"
[ -f "$scratch/root/usr/share/icons/hicolor/scalable/apps/com.velmorant.updater.svg" ] || fail "no icon"

mkdir -p "$scratch/release/bin" && cd "$scratch/release"
printf 'tool' > bin/tool
env -u DISPLAY "$scratch/root/usr/bin/korvane-updater" -g --os linux > report.txt || fail "generator failed"
grep -q '  ADD   bin/tool  (4 B)' report.txt || fail "report: $(cat report.txt)"
grep -q '"url": "https://download.velmorant.com/app/bin/tool"' files.json || fail "manifest: $(cat files.json)"
echo "package_deb: 1 passed, 0 failed"
