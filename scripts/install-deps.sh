#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's packages.
# Idempotent and non-interactive; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-svg-dev qt6-image-formats-plugins libqt6svg6
  qcoro-qt6-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libzstd-dev zstd brotli
  unzip zip findutils coreutils
  nginx-light
  xvfb xauth xkb-data x11-xkb-utils
  dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool libglib2.0-bin
  fontconfig fonts-dejavu-core
  default-jdk-headless
  dpkg-dev file python3 util-linux bc time curl
  lintian appstream
  clang-14 libclang-rt-14-dev llvm-14 libexpected-dev clang-format git
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
