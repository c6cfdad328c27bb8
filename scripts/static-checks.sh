#!/usr/bin/env bash
# Static checks over the sources: clang-format (layout), clang-tidy (likely
# bugs, needless copies, lower_case names), cppcheck, and shellcheck over the
# shell scripts. Fails on any finding.
#
#   scripts/static-checks.sh [format] [tidy] [cppcheck] [shell]   (default: all four)
#
# clang-tidy needs a compile database; it is made in build-static (the
# "static" preset, configure only: nothing is built). Environment: BUILD_DIR, JOBS (default 2).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
build=${BUILD_DIR:-$root/build-static}
jobs=${JOBS:-2}
checks=("$@")
[[ ${#checks[@]} -gt 0 ]] || checks=(format tidy cppcheck shell)

# The web tests' npm packages (tests/web/node_modules) are not ours.
mapfile -t sources < <(find src tests fuzz -name '*.cpp' -not -path 'fuzz/corpus*' -not -path '*/node_modules/*' | sort)
mapfile -t headers < <(find src tests fuzz -name '*.h' -not -path 'fuzz/corpus*' -not -path '*/node_modules/*' | sort)
failed=()

run_format() {
  echo "== clang-format"
  clang-format --style=file --dry-run --Werror "${sources[@]}" "${headers[@]}"
}

run_tidy() {
  echo "== clang-tidy"
  cmake --preset static -B "$build" >/dev/null || return 1
  # Every translation unit in the database, and only those.
  mapfile -t units < <(python3 -c 'import json,sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' \
    "$build/compile_commands.json")
  # NUL-separated, so that a path with a blank stays one name.
  printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -n 4 clang-tidy --quiet -p "$build" 2>/dev/null
}

run_cppcheck() {
  echo "== cppcheck"
  cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ --inline-suppr \
    --enable=warning,performance,portability --library=googletest --library=posix -j "$jobs" -I src -I tests -I fuzz \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression --suppress=readdirCalled \
    --suppress=cppcheckError:tests/desktop/desktop_test.cpp -i tests/web/node_modules \
    src tests fuzz/*.cpp
}

run_shellcheck() {
  echo "== shellcheck"
  local scripts
  # Every shell script outside the build folders, and CI's entry point.
  mapfile -t scripts < <(find . -path './build*' -prune -o -path ./.git -prune -o -path '*/node_modules' -prune -o \
    -name '*.sh' -print | sort)
  shellcheck --external-sources "${scripts[@]}" .ci/run
}

for check in "${checks[@]}"; do
  case "$check" in
  format) run_format || failed+=(clang-format) ;;
  tidy) run_tidy || failed+=(clang-tidy) ;;
  cppcheck) run_cppcheck || failed+=(cppcheck) ;;
  shell) run_shellcheck || failed+=(shellcheck) ;;
  *) echo "unknown check: $check" >&2; exit 2 ;;
  esac
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "static checks failed: ${failed[*]}"
  exit 1
fi
echo "static checks passed"
