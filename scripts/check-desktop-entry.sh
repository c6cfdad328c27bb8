#!/usr/bin/env bash
# Checks an installed desktop entry of Quenvar: desktop-file-validate says
# nothing about it (not even a hint); it is offered for PNG images and DSM
# texture sources and not for CSV tables, so it never becomes the default
# application of every CSV file (gio mime, on a copy of the entry alone); and
# launched as a file manager's "Open with" does (gio launch, with
# XDG_DATA_DIRS on that copy), headless:
#   - on a PNG image, a DSM texture source and a CSV table (chosen as "other
#     application") in a folder whose name holds a "." and a
#     blank, by their absolute paths, with an empty element in PATH and a
#     decoy quenvar in that folder: the entry must change into the folder,
#     pass the bare name and run the program it was installed with, so the
#     outputs appear beside the inputs with plain labels and the decoy never
#     runs;
#   - on a file at the root of the file system, with the program swapped for
#     a stub that notes where it ran: the entry must change into "/".
#
#   scripts/check-desktop-entry.sh DESKTOP_ENTRY PROGRAM [EXAMPLE_PNG]
#
# PROGRAM is the path the entry was installed to run (cmake --install's
# prefix, then bin/quenvar).
set -euo pipefail
entry=$1
program=$2
root=$(cd "$(dirname "$0")/.." && pwd)
example=${3:-$root/examples/wall.png}
fail() {
  echo "check-desktop-entry: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/data/applications" "$scratch/stub/applications" "$scratch/home/j.smith/my textures.v2" \
  "$scratch/config"
cp "$entry" "$scratch/data/applications/quenvar.desktop"

report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused the entry: $report"
[[ -z "$report" ]] || fail "desktop-file-validate: $report"
mime_types=$(grep '^MimeType=' "$entry")
[[ "$mime_types" == "MimeType=image/png;text/x-dsm-texture;" ]] ||
  fail "the entry is not offered for PNG and DSM files alone: $mime_types"
# What a desktop with no other application offers for each type, through the
# cache it reads (update-desktop-database), with no user's settings.
update-desktop-database "$scratch/data/applications"
offered() {
  env XDG_DATA_DIRS="$scratch/data" XDG_DATA_HOME="$scratch/config" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CONFIG_DIRS="$scratch/config" gio mime "$1" | grep -x $'\tquenvar.desktop' >/dev/null
}
offered image/png || fail "the entry is not offered for PNG images"
offered text/x-dsm-texture || fail "the entry is not offered for DSM texture sources"
! offered text/csv || fail "the entry is offered for CSV tables, and would be their default"
rm "$scratch/data/applications/mimeinfo.cache"
folder="$scratch/home/j.smith/my textures.v2"
cp "$example" "$folder/wall.png"
printf 'ff0000ff,ff00ff00\nffff0000,80000000\n' >"$folder/tiny.csv"
printf 'iyx 0xff00ff00, 0xff0000ff \niyx 0x80000000, 0xffff0000 \n' >"$folder/table.dsm"
printf '#!/bin/sh\ntouch "%s/decoy-ran"\n' "$scratch" >"$folder/quenvar"
chmod +x "$folder/quenvar"

# Waits up to ten seconds for a file that a launched program writes.
wait_for() {
  for _ in $(seq 100); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  [[ ! -e "$scratch/decoy-ran" ]] || fail "the entry ran the quenvar in the file's folder, not $program"
  fail "launching the entry on ${1%/*} wrote no ${1##*/}"
}

# The launcher's own folder holds a file of each name too, which a launch
# that stayed there would convert instead.
cp "$example" "$scratch/wall.png"
cp "$folder/tiny.csv" "$folder/table.dsm" "$scratch/"
for input in wall.png table.dsm tiny.csv; do
  (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY PATH=":$PATH" XDG_DATA_DIRS="$scratch/data" \
    gio launch "$scratch/data/applications/quenvar.desktop" "$folder/$input")
done
wait_for "$folder/wall_.dsm"
wait_for "$folder/table.png"
wait_for "$folder/tiny.png"
[[ ! -e "$scratch/decoy-ran" ]] || fail "the entry ran the quenvar in the file's folder, not $program"
[[ ! -e "$scratch/wall_.dsm" && ! -e "$scratch/table.png" && ! -e "$scratch/tiny.png" ]] || fail "the entry converted the launcher's own files"

grep -qx '.global My_texture_wall_' "$folder/wall_.dsm" || fail "wall_.dsm does not have the label My_texture_wall_"
mkdir "$scratch/by-hand"
(cd "$scratch/by-hand" && cp "$example" wall.png && env -u DISPLAY -u WAYLAND_DISPLAY "$program" wall.png)
# The header names the output path; the bare name both times.
cmp "$folder/wall_.dsm" "$scratch/by-hand/wall_.dsm" || fail "the entry wrote another wall_.dsm than a run from the folder"

# A file at the root: the same entry with a stub for the program, which
# notes its folder and its argument.
stub="$scratch/stub/quenvar"
# shellcheck disable=SC2016 # the stub's own script
printf '#!/bin/sh\nprintf "%%s|%%s\\n" "$(pwd)" "$1" >"%s/stub.log"\n' "$scratch" >"$stub"
chmod +x "$stub"
text=$(cat "$entry")
[[ "$text" == *"'$program'"* ]] || fail "the entry does not run $program by its path"
printf '%s\n' "${text//"'$program'"/"'$stub'"}" >"$scratch/stub/applications/quenvar.desktop"
(cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_DIRS="$scratch/stub" \
  gio launch "$scratch/stub/applications/quenvar.desktop" /quenvar-desktop-check.png)
wait_for "$scratch/stub.log"
[[ "$(cat "$scratch/stub.log")" == "/|quenvar-desktop-check.png" ]] ||
  fail "for /quenvar-desktop-check.png the entry ran the program as: $(cat "$scratch/stub.log") (folder|argument)"
echo "the desktop entry converts files in $folder by their bare names with $program, and a file at / from /"
