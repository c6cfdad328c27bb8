#!/usr/bin/env bash
# Installs what is missing, builds, and converts the bundled example texture
# examples/wall.png in a scratch folder, build/example/, so the checkout stays
# clean. The conversion runs as the README tells users to: from the
# texture's folder with the bare name, so the label is My_texture_wall_. With
# a display the preview window opens; close it to finish.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh --program
mkdir -p build/example
cp examples/wall.png build/example/wall.png
rm -f build/example/wall_.dsm
status=0
(cd build/example && "$root/build/quenvar" wall.png) || status=$?
if [[ $status -ne 0 ]]; then
  echo "quenvar failed with exit status $status" >&2
  exit "$status"
fi
echo "Converted examples/wall.png -> $root/build/example/wall_.dsm ($(wc -l <build/example/wall_.dsm) lines, label My_texture_wall_)"
