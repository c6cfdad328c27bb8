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

# libpng: its library sources compiled one by one too. Its own CMake project
# declares the assembler language, which CMake cannot identify in Emcc
# ("Did not find file Compiler/-ASM"), for sources a WebAssembly build never
# uses. Its default configuration is the one it ships prebuilt; the zlib
# version it records is the one compiled above, as its own build records it.
if [[ ! -f "$prefix/lib/libpng16.a" ]]; then
  scripts/windows/fetch-libpng-source.sh "$work/src" libpng1.6
  libpng_src=$(dirname "$(compgen -G "$work/src/libpng1.6-*/png.h" | head -n 1)")
  rm -rf "$work/libpng"
  mkdir -p "$work/libpng"
  zlib_vernum=$(sed -n 's/^#define ZLIB_VERNUM \(0x[0-9a-fA-F]*\).*/\1/p' "$prefix/include/zlib.h")
  sed "s/^#define PNG_ZLIB_VERNUM .*/#define PNG_ZLIB_VERNUM $zlib_vernum/" \
    "$libpng_src/scripts/pnglibconf.h.prebuilt" >"$work/libpng/pnglibconf.h"
  for name in png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite \
    pngwtran pngwutil; do
    emcc -O3 -DNDEBUG -I "$work/libpng" -I "$prefix/include" -c "$libpng_src/$name.c" -o "$work/libpng/$name.o"
  done
  emar rcs "$prefix/lib/libpng16.a" "$work/libpng/"*.o
  cp "$libpng_src/png.h" "$libpng_src/pngconf.h" "$work/libpng/pnglibconf.h" "$prefix/include/"
fi

emcmake cmake -S . -B "$work/quenvar" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${zlib[@]}" \
  -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include"
cmake --build "$work/quenvar" -j"$jobs" --target quenvar_page

rm -rf "$site"
mkdir -p "$site"
cp "$work/quenvar/site/index.html" "$site/"
echo "build-web: the page is $site/index.html; open it, or serve it with: python3 -m http.server -d build-web"
