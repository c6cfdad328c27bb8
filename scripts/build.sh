#!/usr/bin/env bash
# Configures and builds Quenvar into build/ (the program is build/quenvar).
#
#   scripts/build.sh             the program, the tests and the corpus replays
#   scripts/build.sh --program   the program alone (no test suite, no GoogleTest)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--program" ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
  cmake --build build -j"$(nproc)" --target quenvar
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
  cmake --build build -j"$(nproc)"
fi
