#!/usr/bin/env bash
# Configures and builds Quenvar into build/ (the program is build/quenvar).
#
#   scripts/build.sh             the program, the tests and the corpus replays (preset "default")
#   scripts/build.sh --program   the program alone, no test suite, no GoogleTest (preset "program")
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--program" ]]; then
  cmake --preset program >/dev/null
  cmake --build --preset program -j"$(nproc)"
else
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$(nproc)"
fi
