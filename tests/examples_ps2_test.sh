#!/usr/bin/env bash
# Runs examples/ps2/ (make check) in a copy in a folder whose path holds a
# blank, beside a copy of examples/make/: the textures converted by the make
# example's Makefile with its textures.h of labels and sizes, assembled with GNU as for little-endian MIPS
# (as it comes and with -march=r5900), read through their labels by a static
# C program under qemu-mipsel and held against the PNG images; and the label
# warning against what GNU as takes. Skipped (status 77) where the cross
# tools are not installed; scripts/ci-ps2.sh installs them.
#
#   tests/examples_ps2_test.sh QUENVAR_PROGRAM EXAMPLE_FOLDER
set -euo pipefail
program=$1
example=$2

for tool in mipsel-linux-gnu-as mipsel-linux-gnu-gcc mipsel-linux-gnu-nm mipsel-linux-gnu-objcopy qemu-mipsel python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "examples/ps2: skipped: no $tool (scripts/ci-ps2.sh installs the cross tools)"
    exit 77
  fi
done
if [[ ! -f "$(mipsel-linux-gnu-gcc -print-file-name=libc.a)" ]]; then
  echo "examples/ps2: skipped: no C library for mipsel (libc6-dev-mipsel-cross)"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work="$scratch/my projects/ps2"
mkdir -p "$work"
cp -r "$example/." "$work"
mkdir "$scratch/my projects/make"
cp -r "$example/../make/." "$scratch/my projects/make"
make -C "$work" -j2 QUENVAR="$program" check
make -C "$work" clean
[[ ! -e "$work/textures.h" && ! -e "$work/odd_.dsm" && ! -e "$work/table.png" ]] ||
  { echo "examples/ps2: make clean left outputs: $(ls -A "$work")" >&2; exit 1; }
