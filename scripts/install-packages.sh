#!/usr/bin/env bash
# Installs the Debian packages named, skipping apt when all are there: the one
# apt loop behind scripts/install-deps.sh and the Windows scripts. Never
# upgrades a package already installed (naming one must not move the C
# library under the machine).
#
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
$sudo apt-get -o DPkg::Lock::Timeout=600 update
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
  --no-upgrade "${missing[@]}"
