#!/usr/bin/env bash
# CI: the DSM texture sources in a real toolchain. Installs GNU as and gcc
# for little-endian MIPS and qemu's user-mode emulator, builds the program,
# and runs examples/ps2/'s make check (tests/examples_ps2_test.sh): the
# textures assembled as they come and for the r5900, read through their
# labels by a static C program under qemu-mipsel, and the label warning held
# against what the assembler takes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/install-packages.sh make python3 binutils-mipsel-linux-gnu gcc-mipsel-linux-gnu libc6-dev-mipsel-cross \
  qemu-user
scripts/build.sh --program
status=0
tests/examples_ps2_test.sh "$root/build/quenvar" "$root/examples/ps2" || status=$?
if [[ $status -ne 0 ]]; then
  echo "ci-ps2: examples/ps2 failed (status $status)" >&2
  exit 1
fi
