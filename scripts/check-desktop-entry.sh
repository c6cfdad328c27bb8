#!/usr/bin/env bash
# Launches a desktop entry of Quenvar as a file manager's "Open with" does
# (gio launch, with XDG_DATA_DIRS on a copy of the entry), headless, on a PNG
# image and a CSV table in a folder whose name holds a ".", by their absolute
# paths: the entry must change into the folder and pass the bare name, so the
# outputs appear beside the inputs with plain labels.
#
#   scripts/check-desktop-entry.sh DESKTOP_ENTRY [EXAMPLE_PNG]
#
# The entry runs the quenvar found on PATH.
set -euo pipefail
entry=$1
root=$(cd "$(dirname "$0")/.." && pwd)
example=${2:-$root/examples/wall.png}
fail() {
  echo "check-desktop-entry: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/data/applications" "$scratch/home/j.smith/my textures.v2"
cp "$entry" "$scratch/data/applications/quenvar.desktop"
folder="$scratch/home/j.smith/my textures.v2"
cp "$example" "$folder/wall.png"
printf 'ff0000ff,ff00ff00\nffff0000,80000000\n' >"$folder/tiny.csv"

# Waits up to ten seconds for a file that a launched program writes.
wait_for() {
  for _ in $(seq 100); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  fail "launching the entry on ${1%/*} wrote no ${1##*/}"
}

for input in wall.png tiny.csv; do
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_DIRS="$scratch/data" \
    gio launch "$scratch/data/applications/quenvar.desktop" "$folder/$input"
done
wait_for "$folder/wall_.dsm"
wait_for "$folder/tiny.png"

grep -qx '.global My_texture_wall_' "$folder/wall_.dsm" || fail "wall_.dsm does not have the label My_texture_wall_"
(cd "$scratch" && cp "$example" wall.png && env -u DISPLAY -u WAYLAND_DISPLAY quenvar wall.png)
# The header names the output path; the bare name both times.
cmp "$folder/wall_.dsm" "$scratch/wall_.dsm" || fail "the entry wrote another wall_.dsm than a run from the folder"
echo "the desktop entry converts files in $folder by their bare names"
