#!/usr/bin/env bash
# Builds the Debian package of the program in build-deb/ (the "package"
# preset) and prints its path:
#   scripts/package.sh     ->  build-deb/quenvar_<version>_<arch>.deb
# Install it with: sudo apt-get install ./build-deb/quenvar_*.deb
#
# The package's files take their times from SOURCE_DATE_EPOCH, the time of
# the last commit unless it is set, so that the same commit gives the same
# package.
set -euo pipefail
# CPack gives the .deb's own members (debian-binary, control.tar.gz,
# data.tar.gz) the modes they have on the disk, which the umask decides: a
# fixed one, so that the package is the same under any umask.
umask 022
cd "$(dirname "$0")/.."
scripts/install-deps.sh --package
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
# Debian's own compiler and linker flags, with every hardening option.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake --preset package \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build --preset package -j"$(nproc)"
rm -f build-deb/quenvar_*.deb
(cd build-deb && cpack -G DEB >/dev/null)
ls "$(pwd)"/build-deb/quenvar_*.deb
