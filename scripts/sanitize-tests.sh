#!/usr/bin/env bash
# The whole test suite (unit, whole-program, robustness and fuzz corpus
# replay) built with AddressSanitizer and UndefinedBehaviorSanitizer. Any
# sanitizer report ends its test program with a failure, so ctest fails.
#
#   scripts/sanitize-tests.sh [extra ctest arguments]
#
# Environment: BUILD_DIR (default build-asan), JOBS (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}
jobs=${JOBS:-2}

cmake -S "$root" -B "$build" -DQUENVAR_SANITIZE=ON -DQUENVAR_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

# halt_on_error with -fno-sanitize-recover makes every report fatal; leaks
# count as reports too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks that system libraries keep on purpose are listed, one library a line.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
