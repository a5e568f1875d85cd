#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the manifest generator on a sample release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
sample=build/sample-release
rm -rf "$sample" && mkdir -p "$sample/java-17-openjdk-amd64/bin" "$sample/docs"
printf '#!/bin/sh\necho runtime\n' > "$sample/java-17-openjdk-amd64/bin/java"
printf 'plx' > "$sample/plx.jar"
printf 'notes\n' > "$sample/docs/notes.txt"
printf 'scratch\n' > "$sample/build.log"
cd "$sample"
../release/host/korvane-updater --generate --os linux --base-url https://download.velmorant.com/app/ --ignore '*.log'
cat files.json && echo
