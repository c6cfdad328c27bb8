#!/usr/bin/env bash
# The preview on a Wayland compositor with no X server: installs headless
# sway and grim, builds, and runs the Wayland tests, which start sway as the
# user nobody (sway refuses root), screenshot the window and close it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --wayland
scripts/build.sh
QUENVAR_REQUIRE_WAYLAND=1 build/tests/wayland_test
