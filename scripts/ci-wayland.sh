#!/usr/bin/env bash
# The preview on a Wayland compositor with no X server: installs headless
# sway and grim, builds the program and the Wayland tests, and runs them;
# they start sway as the user nobody (sway refuses root), screenshot the
# window with grim and close it with swaymsg.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/install-deps.sh --wayland
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quenvar wayland_test
QUENVAR_REQUIRE_WAYLAND=1 "$build/tests/wayland_test"
