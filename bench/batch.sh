#!/usr/bin/env bash
# The table layout is kept in a variable and used as a printf format.
# shellcheck disable=SC2059
# Times a batch of headless conversions, one run of the program per file, as
# a build script converting a folder of textures would: once writing new
# outputs, once replacing the outputs of the first pass. With --compare, a
# second build of the program runs the same batches, interleaved round by
# round, so that the cost of one change (such as syncing a replaced file
# before moving it) shows as the difference. See bench/README.md.
#
#   bench/batch.sh [--program PATH] [--compare PATH] [--files N] [--rounds N]
#                  [--side S] [--build DIR] [--data DIR]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")

program="$repo_dir/build/quenvar"
compare=""
files=500
rounds=5
side=64
build_dir="$repo_dir/build-bench/tools"
data_dir="$repo_dir/build-bench/batch"

usage() {
  cat >&2 <<'END'
usage: bench/batch.sh [--program PATH] [--compare PATH] [--files N] [--rounds N]
                      [--side S] [--build DIR] [--data DIR]
END
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
  --program) program=$2; shift ;;
  --compare) compare=$2; shift ;;
  --files) files=$2; shift ;;
  --rounds) rounds=$2; shift ;;
  --side) side=$2; shift ;;
  --build) build_dir=$2; shift ;;
  --data) data_dir=$2; shift ;;
  -h | --help) usage ;;
  *) echo "batch.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

programs=()
for candidate in "$program" ${compare:+"$compare"}; do
  if [ ! -x "$candidate" ]; then
    echo "batch.sh: no program at $candidate" >&2
    exit 1
  fi
  programs+=("$(realpath "$candidate")")
done

# Headless: the program must not find a display to open its window on.
unset DISPLAY WAYLAND_DISPLAY

# make cannot take a folder whose path holds a blank: O is given relative to bench/.
mkdir -p "$build_dir"
make -s -C "$bench_dir" O="$(realpath --relative-to="$bench_dir" "$build_dir")" >/dev/null
build_dir=$(realpath "$build_dir")
mkdir -p "$data_dir"
data_dir=$(realpath "$data_dir")
rm -rf "${data_dir:?}"/*
"$build_dir/gen_inputs" "$data_dir" "$side"
# One folder per program, each with its own copies of the input, so that one
# program's outputs never stand in the other's way.
for index in "${!programs[@]}"; do
  mkdir "$data_dir/p$index"
  for ((n = 0; n < files; n++)); do
    cp "$data_dir/noise_$side.png" "$data_dir/p$index/t$n.png"
  done
done

echo "programs: ${programs[*]}"
echo "files:    $files noise_$side.png copies, one run each; $rounds rounds, programs interleaved"
echo "folder:   $data_dir ($(df -T "$data_dir" | awk 'NR == 2 { print $2 }'))"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# batch_ms PROGRAM FOLDER: runs the program once per PNG in the folder and
# prints the wall time of the whole batch in milliseconds.
batch_ms() {
  local start end
  cd "$2"
  start=$(date +%s%N)
  for ((n = 0; n < files; n++)); do
    "$1" "t$n.png" >/dev/null 2>&1 || { echo "batch.sh: $1 t$n.png failed" >&2; exit 1; }
  done
  end=$(date +%s%N)
  cd - >/dev/null
  echo $(((end - start) / 1000000))
}

declare -A times
for ((round = 0; round < rounds; round++)); do
  order=("${!programs[@]}")
  if ((round % 2 == 1)); then
    mapfile -t order < <(printf '%s\n' "${order[@]}" | sort -rn)
  fi
  for index in "${order[@]}"; do
    rm -f "$data_dir/p$index"/*_.dsm
    sync
    times[new,$index]+="$(batch_ms "${programs[$index]}" "$data_dir/p$index") "
    times[replace,$index]+="$(batch_ms "${programs[$index]}" "$data_dir/p$index") "
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

row_format="%-8s %-8s %10s %10s  %s\n"
printf "$row_format" pass program batch_ms per_file runs
printf "$row_format" -------- -------- ---------- ---------- ----
for pass in new replace; do
  for index in "${!programs[@]}"; do
    ms=$(echo "${times[$pass,$index]}" | median)
    per_file=$(awk -v ms="$ms" -v n="$files" 'BEGIN { printf "%.2f", ms / n }')
    printf "$row_format" "$pass" "p$index" "$ms" "$per_file" "${times[$pass,$index]}"
  done
done
