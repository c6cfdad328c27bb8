#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quenvar
# need, skipping the download when every one of them is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpng-dev zlib1g-dev
  libgtest-dev googletest
  libsdl2-dev
  xvfb xdotool x11-utils libx11-dev xfonts-base locales
)
if [[ "${1:-}" == "--dev" ]]; then
  # Sanitizers, fuzzing and static checks.
  packages+=(clang libclang-rt-14-dev clang-tidy clang-format cppcheck)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
