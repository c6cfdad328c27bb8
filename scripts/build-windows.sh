#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/quenvar.exe: one statically
# linked GUI program that runs on 64-bit Windows without any DLL of ours.
#
#   scripts/build-windows.sh           the program
#   scripts/build-windows.sh --tests   also the unit tests over the recording
#                                      backend, in build-windows-tests/, run
#                                      under Wine by ctest
#
# Everything comes from Debian: mingw-w64 (the posix-threads compilers), its
# zlib, and libpng built here from Debian's own libpng1.6 source package. The
# builds are the "windows" and "windows-tests" presets. QUENVAR_WINDOWS_DEPS
# names another folder for libpng (default build-windows/deps), so that
# several checkouts can share one libpng build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

want_tests=false
case "${1:-}" in
"") ;;
--tests) want_tests=true ;;
*)
  echo "usage: $0 [--tests]" >&2
  exit 2
  ;;
esac

packages=(cmake make dpkg-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev)
if $want_tests; then
  packages+=(googletest wine wine64)
fi
scripts/install-packages.sh "${packages[@]}"

jobs=$(($(nproc) < 2 ? $(nproc) : 2))
toolchain=$root/cmake/mingw-w64-x86_64.cmake
deps=${QUENVAR_WINDOWS_DEPS:-$root/build-windows/deps}
prefix=$deps/prefix

# libpng, static, from Debian's source package.
if [[ ! -f "$prefix/lib/libpng16.a" ]]; then
  scripts/windows/fetch-libpng-source.sh "$deps/src"
  libpng_src=$(compgen -G "$deps/src/libpng1.6-*/CMakeLists.txt" | head -n 1)
  cmake -S "$(dirname "$libpng_src")" -B "$deps/libpng" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PROJECT_INCLUDE="$root/scripts/windows/relative-source-paths.cmake" -DQUENVAR_RELATIVE_TO="$deps" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
  cmake --build "$deps/libpng" -j"$jobs"
  cmake --install "$deps/libpng"
fi

cmake --preset windows -DQUENVAR_WINDOWS_DEPS="$prefix"
cmake --build --preset windows -j"$jobs"

if $want_tests; then
  cmake --preset windows-tests -DQUENVAR_WINDOWS_DEPS="$prefix"
  cmake --build --preset windows-tests -j"$jobs"
fi
