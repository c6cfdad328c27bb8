#!/usr/bin/env bash
# Builds the converter as a web page: one self-contained build-web/index.html
# (the module, its script and the icons inside it), which works opened from
# disk and from any static file server, e.g.
#
#   python3 -m http.server -d build-web
#
# Everything comes from Debian: Emscripten, and zlib and libpng built here
# with it from Debian's own source packages. The work (sources, libraries,
# the CMake build) stays in build-web-work/. Debian's Emscripten comes with
# its system libraries built (a frozen cache), so nothing is written outside.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-packages.sh cmake make dpkg-dev emscripten

jobs=$(($(nproc) < 2 ? $(nproc) : 2))
work=$root/build-web-work
prefix=$work/prefix
site=$root/build-web
mkdir -p "$work"
# Its JavaScript optimiser needs Debian's node-acorn, which a Node.js from
# elsewhere does not look for.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# Builds the CMake project in $1 with Emscripten into $2 and installs it.
build_library() {
  local source=$1 build=$2
  shift 2
  emcmake cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$build" -j"$jobs"
  cmake --install "$build"
}

# zlib: its library sources compiled one by one (Debian's source package
# lacks the Windows resource file its CMake build lists).
if [[ ! -f "$prefix/lib/libz.a" ]]; then
  scripts/windows/fetch-libpng-source.sh "$work/src" zlib
  zlib_src=$(dirname "$(compgen -G "$work/src/zlib-*/CMakeLists.txt" | head -n 1)")
  rm -rf "$work/zlib"
  mkdir -p "$work/zlib" "$prefix/lib" "$prefix/include"
  for name in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    emcc -O2 -DHAVE_UNISTD_H -c "$zlib_src/$name.c" -o "$work/zlib/$name.o"
  done
  emar rcs "$prefix/lib/libz.a" "$work/zlib/"*.o
  cp "$zlib_src/zlib.h" "$zlib_src/zconf.h" "$prefix/include/"
fi
zlib=(-DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include")

if [[ ! -f "$prefix/lib/libpng16.a" ]]; then
  scripts/windows/fetch-libpng-source.sh "$work/src" libpng1.6
  libpng_src=$(dirname "$(compgen -G "$work/src/libpng1.6-*/CMakeLists.txt" | head -n 1)")
  build_library "$libpng_src" "$work/libpng" "${zlib[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=OFF -DPNG_BUILD_ZLIB=OFF
fi

emcmake cmake -S . -B "$work/quenvar" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${zlib[@]}" \
  -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include"
cmake --build "$work/quenvar" -j"$jobs" --target quenvar_page

rm -rf "$site"
mkdir -p "$site"
cp "$work/quenvar/site/index.html" "$site/"
echo "build-web: the page is $site/index.html; open it, or serve it with: python3 -m http.server -d build-web"
