# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads
# variant: GoogleTest needs std::mutex, which the win32-threads variant lacks).
# The plain compiler names may point at the win32-threads variant, so the
# -posix ones are named.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Libraries and headers come from the mingw-w64 tree and from
# QUENVAR_WINDOWS_DEPS, the folder the static libpng was installed into
# (scripts/build-windows.sh builds it there); programs (windres, the
# emulator) from the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENVAR_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix} ${QUENVAR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from libz-mingw-w64-dev: the static archive, not the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
