#!/usr/bin/env bash
# Installs the Debian packages Quenvar needs, skipping the download when every
# one of them is already there.
#
#   scripts/install-deps.sh           what building and running the program needs
#   scripts/install-deps.sh --test    that, and what the test suite needs
#   scripts/install-deps.sh --dev     that, and sanitizers, fuzzing and static checks
#   scripts/install-deps.sh --wayland that of --test, and the Wayland compositor of the Wayland tests
#   scripts/install-deps.sh --package         that, and what building the .deb needs
#   scripts/install-deps.sh --package-checks  that, and what checking the .deb needs
set -euo pipefail

packages=(build-essential cmake pkg-config libpng-dev zlib1g-dev libsdl2-dev)
case "${1:-}" in
"") ;;
--test | --dev | --wayland)
  # GoogleTest, the X server, window managers, tools and fonts of the
  # desktop tests, the ssh server of their forward through ssh, zenity (the
  # dialog program of Wayland, which SDL also falls back to on X11, as on any
  # desktop), and the tools that make the saving tests' copy-on-write file
  # system (btrfs) on a loop device and their FUSE file systems (bindfs views,
  # a fusefat disk, an sshfs view through the loopback sshd).
  packages+=(libgtest-dev googletest xvfb openbox icewm xdotool x11-utils libx11-dev xfonts-base locales strace
    openssh-server xauth zenity btrfs-progs fuse3 bindfs fusefat dosfstools sshfs)
  if [[ "$1" == "--wayland" ]]; then
    # Headless sway and its screenshot tool.
    packages+=(sway grim)
  fi
  if [[ "$1" == "--dev" ]]; then
    # libclang-rt-dev follows the release's own clang, whatever its version.
    packages+=(clang libclang-rt-dev clang-tidy clang-format cppcheck shellcheck)
  fi
  ;;
--package | --package-checks)
  # dpkg-shlibdeps, and file, with which CPack finds the programs to examine.
  packages+=(dpkg-dev file)
  if [[ "$1" == "--package-checks" ]]; then
    # The package checker, the validators of the desktop entry and the MIME
    # type, the manual page tools, and gio, which launches the desktop entry
    # as a desktop does.
    packages+=(lintian desktop-file-utils shared-mime-info libxml2-utils man-db groff mandoc libglib2.0-bin)
  fi
  ;;
*)
  echo "usage: $0 [--test | --dev | --wayland | --package | --package-checks]" >&2
  exit 2
  ;;
esac

exec "$(dirname "$0")/install-packages.sh" "${packages[@]}"
