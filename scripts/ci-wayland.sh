#!/usr/bin/env bash
# The preview on a Wayland compositor with no X server: installs headless
# sway and grim, builds the program and the Wayland tests, and runs them;
# they start sway as the user nobody (sway refuses root), screenshot the
# window with grim and close it with swaymsg.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --wayland
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target quenvar wayland_test
QUENVAR_REQUIRE_WAYLAND=1 build/tests/wayland_test
