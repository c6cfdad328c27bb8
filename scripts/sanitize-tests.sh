#!/usr/bin/env bash
# The whole test suite (unit, whole-program, robustness and fuzz corpus
# replay) built with AddressSanitizer and UndefinedBehaviorSanitizer. Any
# sanitizer report ends its test program with a failure, so ctest fails.
#
#   scripts/sanitize-tests.sh [extra ctest arguments]
#
# The build is the "develop" preset: the extra warnings are errors there too.
# Environment: BUILD_DIR (default build-develop), JOBS (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-develop}
jobs=${JOBS:-2}

(cd "$root" && cmake --preset develop -B "$build" >/dev/null)
cmake --build "$build" -j "$jobs"

# halt_on_error with -fno-sanitize-recover makes every report fatal; leaks
# count as reports too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks that system libraries keep on purpose are listed, one library a line;
# the path in quotes, which the sanitizers read as one value, blanks and all.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions="'$root/scripts/lsan-suppressions.txt'":print_suppressions=0}
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
