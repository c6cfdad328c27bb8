#!/usr/bin/env bash
# Installs what is missing, builds, and converts the bundled example texture
# examples/wall.png in a scratch folder, build/example/, so the checkout stays
# clean. With a display the preview window opens; close it to finish.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --program
mkdir -p build/example
cp examples/wall.png build/example/wall.png
rm -f build/example/wall_.dsm
status=0
build/quenvar build/example/wall.png || status=$?
if [[ $status -ne 0 ]]; then
  echo "quenvar failed with exit status $status" >&2
  exit "$status"
fi
echo "Converted examples/wall.png -> $(pwd)/build/example/wall_.dsm ($(wc -l <build/example/wall_.dsm) lines)"
