#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's packages.
# Idempotent and non-interactive; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-svg-dev qt6-image-formats-plugins libqt6svg6
  qcoro-qt6-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libzstd-dev zstd brotli libbrotli-dev zlib1g-dev
  unzip zip findutils coreutils
  nginx-light
  xvfb xauth xkb-data x11-xkb-utils
  dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool libglib2.0-bin
  orca speech-dispatcher speech-dispatcher-espeak-ng espeak-ng python3-speechd
  fontconfig fonts-dejavu-core
  default-jdk-headless
  dpkg-dev file python3 util-linux bc time curl valgrind
  lintian appstream
  clang-14 libclang-rt-14-dev llvm-14 libexpected-dev clang-format git
  python3-botocore awscli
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

# The publisher's tests run against s3rver (an S3 server in Node.js) from the npm registry. Debian's
# npm comes with its nodejs; a Node.js from elsewhere brings its own npm and must keep it.
if ! command -v npm > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
s3rver_version=3.7.1
if [ "$(s3rver --version 2> /dev/null)" != "$s3rver_version" ]; then
  npm install -g --no-fund --no-audit "s3rver@$s3rver_version" > /dev/null
fi
