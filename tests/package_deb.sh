#!/usr/bin/env bash
# The Debian package: built with CPack from this build tree, checked by lintian (no error allowed),
# unpacked into a scratch root (dpkg -x), inspected, and its program run as the manifest generator.
# Usage: package_deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$(readlink -f "$1")
version=$2
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1) \
  || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$scratch"/out/*.deb)
case $(basename "$deb") in
  "korvane-updater_${version}-"[0-9]*"_$(dpkg --print-architecture).deb") ;;
  *) fail "not a Debian-style file name: $(basename "$deb")" ;;
esac
dpkg-deb --info "$deb" > "$scratch/info"
for field in "Package: korvane-updater" "Version: ${version}-[0-9]*" "Section: utils" "Priority: optional" \
  "Maintainer: .* <.*@.*>" "Homepage: https://.*"; do
  grep -q "^ $field\$" "$scratch/info" || fail "control lacks '$field': $(cat "$scratch/info")"
done

# lintian: an error fails the test (exit status 1), the rest is shown; 2 means it could not check.
set +e
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" > "$scratch/lintian" 2>&1
code=$?
set -e
cat "$scratch/lintian"
[ "$code" -eq 0 ] && ! grep -q '^E: ' "$scratch/lintian" || fail "lintian: exit status $code"

# Owners and modes: root everywhere, 755 for folders and the program, 644 for the rest.
dpkg-deb --contents "$deb" | awk '
  $2 != "root/root" { print "owner " $2 ": " $6; bad = 1 }
  /^d/ && $1 != "drwxr-xr-x" { print "mode " $1 ": " $6; bad = 1 }
  /^-/ && $6 == "./usr/bin/korvane-updater" && $1 != "-rwxr-xr-x" { print "mode " $1 ": " $6; bad = 1 }
  /^-/ && $6 != "./usr/bin/korvane-updater" && $1 != "-rw-r--r--" { print "mode " $1 ": " $6; bad = 1 }
  END { exit bad }' || fail "wrong owners or modes"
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
file "$scratch/root/usr/bin/korvane-updater" | grep -q ', stripped' || fail "program not stripped"

# Manual page, AppStream metadata and the documentation folder.
man=$scratch/root/usr/share/man/man1/korvane-updater.1.gz
gzip -t "$man" || fail "manual page is not gzip"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" > "$scratch/man.txt" 2> "$scratch/man.err" || fail "man failed"
[ ! -s "$scratch/man.err" ] || fail "manual page warnings: $(cat "$scratch/man.err")"
for option in --generate --help --version --os --base-url --ignore --run --output --sign-key --serial --expires --app root/N.json; do
  grep -q -- "$option" "$scratch/man.txt" || fail "manual page lacks $option"
done
metainfo=$scratch/root/usr/share/metainfo/com.velmorant.updater.metainfo.xml
appstreamcli validate --no-net "$metainfo" > "$scratch/appstream" 2>&1 || fail "metainfo: $(cat "$scratch/appstream")"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo does not name release $version"
doc=$scratch/root/usr/share/doc/korvane-updater
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$doc/copyright" \
  || fail "no machine-readable copyright file"
zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -q "^korvane-updater (${version}-[0-9]*) " || fail "changelog version"
for licence in "$here"/assets/fonts/licenses/*; do
  cmp -s "$licence" "$doc/fonts/$(basename "$licence")" || fail "licence $(basename "$licence") not shipped"
done

mkdir -p "$scratch/release/bin" && cd "$scratch/release"
printf 'tool' > bin/tool
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/root/usr/bin/korvane-updater" --version)" = "korvane-updater $version" ] \
  || fail "installed program's --version"
env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/root/usr/bin/korvane-updater" -g --os linux > report.txt || fail "generator failed"
grep -q '  ADD   bin/tool  (4 B)' report.txt || fail "report: $(cat report.txt)"
grep -q '"url": "https://download.velmorant.com/app/bin/tool"' files.json || fail "manifest: $(cat files.json)"
echo "package_deb: 1 passed, 0 failed"
