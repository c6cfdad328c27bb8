#!/usr/bin/env bash
# Fuzz campaign for one target, or a short smoke of every target.
#
#   fuzz/run.sh TARGET SECONDS   TARGET: png_to_dsm, dsm_to_png, csv_to_png, dispatch
#   fuzz/run.sh smoke [SECONDS]  every target for SECONDS each (default 15), no merge
#
# Builds the libFuzzer programs with clang in build-fuzz (the "fuzz" preset:
# ASan and UBSan on)
# when needed. The work corpus lives in fuzz/corpus-work/TARGET (not kept in
# the repository); after a campaign the inputs that add coverage are merged
# into the saved corpus fuzz/corpus/TARGET, which ctest replays. Crashing
# inputs are written to fuzz/corpus-work/crashes/ and must be copied into the
# saved corpus once fixed. Environment: BUILD_DIR, JOBS (default: the
# number of processors), FUZZ_MAX_LEN.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}
targets=(png_to_dsm dsm_to_png csv_to_png dispatch)
pngsuite=$root/tests/data/pngsuite

usage() {
  echo "usage: $0 TARGET SECONDS | $0 smoke [SECONDS]   (TARGET: ${targets[*]})" >&2
  exit 2
}

# Configures every time, so that a changed option or compiler reaches an
# existing build folder (CMake redoes only what the change touches).
build_fuzzers() {
  (cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
  cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null
}

# The seeds of a target: its saved corpus, and the conformance images for PNG.
seeds_of() {
  echo "$here/corpus/$1"
  if [[ "$1" == png_to_dsm && -d "$pngsuite" ]]; then
    echo "$pngsuite"
  fi
}

# Runs one target for $2 seconds over the work corpus $3; prints libFuzzer's
# figures. Returns libFuzzer's status (not 0 after a crash, leak or hang).
fuzz_target() {
  local target=$1 seconds=$2 work=$3 log=$3.log status=0 quiet=()
  # Long campaigns close the target's own stderr (libpng's default handlers
  # print a line for nearly every damaged file); sanitizer and crash reports
  # still reach the log, a broken invariant shows as an abort in the trace.
  [[ $seconds -gt 60 ]] && quiet=(-close_fd_mask=2)
  mkdir -p "$work" "$here/corpus-work/crashes"
  local seeds
  mapfile -t seeds < <(seeds_of "$target")
  # A small quarantine: freed blocks are still checked, at a fraction of the paging.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  nice -n 10 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$target")" -print_final_stats=1 -artifact_prefix="$here/corpus-work/crashes/$target-" \
    "${quiet[@]}" "$work" "${seeds[@]}" 2>"$log" || status=$?
  grep -E '^#[0-9]+' "$log" | tail -1 || true
  grep -E '^stat::number_of_executed_units' "$log" || true
  if [[ $status -ne 0 ]]; then
    grep -E 'ERROR|invariant broken|Test unit written' "$log" || true
  fi
  return $status
}

# Largest input per target: PNG files above a few KB add nothing the seeds
# lack; text needs room for a line longer than the 16,383-character piece.
# FUZZ_MAX_LEN overrides it, e.g. short inputs only for a run that goes for
# executions rather than long lines.
max_len_of() {
  if [[ -n "${FUZZ_MAX_LEN:-}" ]]; then
    echo "$FUZZ_MAX_LEN"
  elif [[ "$1" == png_to_dsm ]]; then
    echo 8192
  else
    echo 20000
  fi
}

# Adds to the saved corpus only inputs that bring coverage which the saved
# corpus and the conformance images do not already give.
merge_into_saved() {
  local target=$1 minimal known
  minimal=$(mktemp -d)
  known=$(mktemp)
  mapfile -t seeds < <(seeds_of "$target")
  nice -n 10 "$build/fuzz/fuzz_$target" -merge=1 -max_len="$(FUZZ_MAX_LEN='' max_len_of "$target")" "$minimal" "${seeds[@]}" \
    "$here/corpus-work/$target" 2>"$here/corpus-work/$target-merge.log" || true
  for seed in "${seeds[@]}"; do
    find "$seed" -maxdepth 1 -type f -exec sha1sum {} + | cut -d' ' -f1 >>"$known"
  done
  for input in "$minimal"/*; do
    [[ -e "$input" ]] || continue
    # Small inputs only: the saved corpus stays a few hundred KB; long lines
    # are covered by the hand-made seeds.
    if [[ $(stat -c %s "$input") -le 4096 ]] && ! grep -qx "$(sha1sum "$input" | cut -d' ' -f1)" "$known"; then
      cp "$input" "$here/corpus/$target/"
    fi
  done
  rm -rf "$minimal" "$known"
  du -sh "$here/corpus/$target"
}

[[ $# -ge 1 ]] || usage
build_fuzzers
if [[ "$1" == smoke ]]; then
  seconds=${2:-15}
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  failed=0
  for target in "${targets[@]}"; do
    echo "== $target ($seconds s)"
    fuzz_target "$target" "$seconds" "$scratch/$target" || failed=1
  done
  exit $failed
fi
[[ $# -eq 2 ]] || usage
[[ " ${targets[*]} " == *" $1 "* ]] || usage
fuzz_target "$1" "$2" "$here/corpus-work/$1"
merge_into_saved "$1"
