#!/usr/bin/env bash
# The table layouts are kept in variables and used as printf formats.
# shellcheck disable=SC2059
# Times whole headless runs of the program against the lean C baselines for
# the three jobs (png->dsm, dsm->png, csv->png) on generated 8-bit RGBA images,
# checks the 512x512 targets, and counts the system calls of each 512x512 job
# beside its baseline's. Each job is timed twice, like with like: making a
# new output (removed before every run; the baseline writes it where it
# goes), and replacing an earlier one (the program syncs the new text before
# its rename, and so does the baseline's "_sync" build). Exits 1 when a
# 512x512 job, in either row, takes more than 1.08 times its baseline's CPU
# time. See bench/README.md.
#
#   bench/run.sh [--quick] [--program PATH] [--runs N] [--warmup N]
#                [--sizes "64 128 ..."] [--build DIR] [--data DIR] [--instructions]
#                [--cpu-limit X] [--no-syscalls]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")

program="$repo_dir/build/quenvar"
build_dir="$repo_dir/build-bench/tools"
data_dir="$repo_dir/build-bench/data"
sizes="64 128 256 512"
runs=31
warmup=3
instructions=0
syscalls=1

# Targets at 512x512: program/baseline time ratios and peak RSS.
png_to_dsm_limit=1.3
text_to_png_limit=1.2
rss_limit_kib=$((7 * 1024))
# The check that fails the run: CPU time (user + system) against the
# baseline's, from interleaved runs, so that other load on the machine hits
# both alike.
cpu_limit=1.08

usage() {
  cat >&2 <<'END'
usage: bench/run.sh [--quick] [--program PATH] [--runs N] [--warmup N]
                    [--sizes "64 128 ..."] [--build DIR] [--data DIR] [--instructions]
                    [--cpu-limit X] [--no-syscalls]
END
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
  --quick) sizes="64 512"; runs=5; warmup=1 ;;
  --program) program=$2; shift ;;
  --runs) runs=$2; shift ;;
  --warmup) warmup=$2; shift ;;
  --sizes) sizes=$2; shift ;;
  --build) build_dir=$2; shift ;;
  --data) data_dir=$2; shift ;;
  --instructions) instructions=1 ;;
  --cpu-limit) cpu_limit=$2; shift ;;
  --no-syscalls) syscalls=0 ;;
  -h | --help) usage ;;
  *) echo "run.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

if [ ! -x "$program" ]; then
  echo "run.sh: no program at $program (build it, or pass --program PATH)" >&2
  exit 1
fi
program=$(realpath "$program")

# Headless: the program must not find a display to open its window on.
unset DISPLAY WAYLAND_DISPLAY

# make cannot take a folder whose path holds a blank: O is given relative to bench/.
mkdir -p "$build_dir"
make -s -C "$bench_dir" O="$(realpath --relative-to="$bench_dir" "$build_dir")" >/dev/null
build_dir=$(realpath "$build_dir")
timerun="$build_dir/timerun"

mkdir -p "$data_dir"
data_dir=$(realpath "$data_dir")
rm -f "$data_dir"/*.png "$data_dir"/*.dsm "$data_dir"/*.csv
# shellcheck disable=SC2086
"$build_dir/gen_inputs" "$data_dir" $sizes
# Relative names from here on: the output paths are cut at the first ".",
# which must not fall in a directory name.
cd "$data_dir"

echo "program:  $program"
# What the loader maps and relocates at every start: a library drawn into the
# program by one call shows here first.
if command -v readelf >/dev/null; then
  echo "size:     $(($(stat -c %s "$program") / 1024)) KiB, $(readelf -r "$program" | grep -c " R_") relocations"
fi
echo "machine:  $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg)"
echo "libpng:   $(pkg-config --modversion libpng)"
echo "runs:     median of $runs (after $warmup warm-up), program and baseline interleaved"
echo

# The DSM inputs come from the program itself; the baseline must write the
# same bytes.
declare -A dsm_check
for kind in noise smooth; do
  for side in $sizes; do
    stem="${kind}_${side}"
    if ! "$program" "$stem.png" >/dev/null 2>&1; then
      echo "run.sh: $program $stem.png failed; cannot make the DSM inputs" >&2
      exit 1
    fi
    mv "${stem}_.dsm" "${stem}_.dsm.program"
    "$build_dir/png2dsm" "$stem.png"
    dsm_check[$stem]=ok
    cmp -s "${stem}_.dsm" "${stem}_.dsm.program" || dsm_check[$stem]=differs
    mv "${stem}_.dsm.program" "${stem}_.dsm"
  done
done

# Output of the last job: "ok", "differs" or "FAIL <status>" for the program.
check_text_job() {
  local input=$1 output=$2 reference=$3 status=0
  "$program" "$input" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $status"
  elif cmp -s "$output" "$reference"; then
    echo "ok"
  else
    echo "differs"
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b > 0) printf "%.2f", a / b; else print "-" }'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "-" && a + 0 <= b + 0) }'; }

row_format="%-9s %-11s %-7s %8s %8s %6s %6s %8s %8s  %s\n"
printf "$row_format" job image output prog_ms base_ms ratio cpu_r prog_KiB base_KiB check
printf "$row_format" --------- ----------- ------- -------- -------- ------ ------ -------- -------- ------

targets=()
cpu_failures=0

# time_job JOB IMAGE INPUT OUTPUT BASELINE CHECK LIMIT: two table rows, a new
# OUTPUT each run and OUTPUT replaced; records the target lines for the
# 512x512 images.
time_job() {
  local output=$4 baseline=$5
  time_row "$1" "$2" "$3" new "$baseline" "$6" "$7" --remove "$output"
  time_row "$1" "$2" "$3" replace "${baseline}_sync" "$6" "$7"
}

# time_row JOB IMAGE INPUT MODE BASELINE CHECK LIMIT [TIMERUN OPTIONS]: one row.
time_row() {
  local job=$1 image=$2 input=$3 mode=$4 baseline=$5 check=$6 limit=$7
  shift 7
  local prog_ms="-" base_ms="-" prog_cpu="-" base_cpu="-" prog_kib="-" base_kib="-" r="-" cpu_r="-"
  if [ "$check" = ok ] || [ "$check" = differs ]; then
    read -r prog_ms _ prog_cpu prog_kib _ base_ms _ base_cpu base_kib _ <<<"$(
      "$timerun" "$@" "$runs" "$warmup" "$program" "$input" "$baseline" "$input" | tr '\n' ' ')"
    r=$(ratio "$prog_ms" "$base_ms")
    cpu_r=$(ratio "$prog_cpu" "$base_cpu")
  else
    read -r base_ms _ base_cpu base_kib _ <<<"$("$timerun" "$@" "$runs" "$warmup" "$baseline" "$input")"
  fi
  printf "$row_format" "$job" "$image" "$mode" "$prog_ms" "$base_ms" "$r" "$cpu_r" "$prog_kib" "$base_kib" "$check"
  case "$image" in
  *_512)
    if [ "$r" = "-" ]; then
      targets+=("$(printf "%-9s %-11s %-7s not measured (program: %s)" "$job" "$image" "$mode" "$check")")
      cpu_failures=$((cpu_failures + 1))
      return
    fi
    local time_verdict=MISS rss_verdict=MISS cpu_verdict=FAIL
    within "$r" "$limit" && time_verdict=ok
    within "$prog_kib" "$rss_limit_kib" && rss_verdict=ok
    if within "$cpu_r" "$cpu_limit"; then
      cpu_verdict=ok
    else
      cpu_failures=$((cpu_failures + 1))
    fi
    targets+=("$(printf "%-9s %-11s %-7s cpu %5sx (<= %sx) %-4s  time %5sx (<= %sx) %-4s  peak RSS %5s KiB (<= %s) %s" \
      "$job" "$image" "$mode" "$cpu_r" "$cpu_limit" "$cpu_verdict" "$r" "$limit" "$time_verdict" \
      "$prog_kib" "$rss_limit_kib" "$rss_verdict")")
    ;;
  esac
}

for side in $sizes; do
  for kind in noise smooth; do
    stem="${kind}_${side}"
    time_job png-\>dsm "$stem" "$stem.png" "${stem}_.dsm" "$build_dir/png2dsm" "${dsm_check[$stem]}" "$png_to_dsm_limit"
    # Both routes re-encode the original pixels with libpng's defaults, so
    # the result must equal the generated PNG byte for byte.
    check=$(check_text_job "${stem}_.dsm" "${stem}_.png" "$stem.png")
    time_job dsm-\>png "$stem" "${stem}_.dsm" "${stem}_.png" "$build_dir/txt2png" "$check" "$text_to_png_limit"
    check=$(check_text_job "${stem}_t.csv" "${stem}_t.png" "$stem.png")
    time_job csv-\>png "$stem" "${stem}_t.csv" "${stem}_t.png" "$build_dir/txt2png" "$check" "$text_to_png_limit"
  done
done

if [ ${#targets[@]} -gt 0 ]; then
  echo
  echo "targets at 512x512:"
  printf '  %s\n' "${targets[@]}"
fi

# System calls of one run, as "name count" lines (strace -c -f), or nothing
# when the run fails.
syscall_counts() {
  local log
  log=$(mktemp)
  if strace -c -f -o "$log" "$1" "$2" >/dev/null 2>&1; then
    awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$log"
  fi
  rm -f "$log"
}

# One row per job: read and write calls and the total, program / baseline,
# then every system call whose count differs.
syscall_row() {
  local name=$1 stem=$2 input=$3 baseline=$4 prog base
  prog=$(syscall_counts "$program" "$input")
  base=$(syscall_counts "$build_dir/$baseline" "$input")
  awk -v name="$name" -v stem="$stem" -v format="$syscall_format" '
    FNR == 1 { file++ }
    { count[file, $1] = $2; seen[$1] = 1; total[file] += $2 }
    END {
      others = ""
      for (call in seen) {
        d = count[1, call] - count[2, call]
        if (d != 0 && call != "read" && call != "write") {
          others = others sprintf(" %s%+d", call, d)
        }
      }
      printf format, name, stem, count[1, "read"] + 0 "/" count[2, "read"] + 0,
        count[1, "write"] + 0 "/" count[2, "write"] + 0, total[1] + 0 "/" total[2] + 0, others
    }' <(echo "$prog") <(echo "$base")
}

if [ "$syscalls" = 1 ] && command -v strace >/dev/null; then
  side=${sizes##* }
  echo
  echo "system calls at ${side}x${side} (strace -c -f, one run; program/baseline):"
  syscall_format="  %-9s %-11s %9s %9s %9s  %s\n"
  printf "$syscall_format" job image read write total "program's other differences"
  for kind in noise smooth; do
    stem="${kind}_${side}"
    syscall_row "png->dsm" "$stem" "$stem.png" png2dsm
    syscall_row "dsm->png" "$stem" "${stem}_.dsm" txt2png
    syscall_row "csv->png" "$stem" "${stem}_t.csv" txt2png
  done
elif [ "$syscalls" = 1 ]; then
  echo
  echo "system calls: not counted (strace is not installed)"
fi

# Instruction counts do not depend on what else runs on the machine, so they
# show where the program spends more than the baseline even on a busy box.
# Prints "-" when the run fails.
instruction_count() {
  local log
  if log=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" "$2" 2>&1 >/dev/null); then
    awk '/refs:/ { gsub(",", "", $NF); print $NF }' <<<"$log"
  else
    echo "-"
  fi
}

if [ "$instructions" = 1 ]; then
  if ! command -v valgrind >/dev/null; then
    echo "run.sh: --instructions needs valgrind" >&2
    exit 1
  fi
  side=${sizes##* }
  echo
  echo "instructions (callgrind Ir) at ${side}x${side}:"
  count_format="  %-9s %-11s %14s %14s %6s\n"
  printf "$count_format" job image program baseline ratio
  for kind in noise smooth; do
    stem="${kind}_${side}"
    for job in "png->dsm $stem.png png2dsm" "dsm->png ${stem}_.dsm txt2png" "csv->png ${stem}_t.csv txt2png"; do
      read -r name input baseline <<<"$job"
      prog_ir=$(instruction_count "$program" "$input")
      base_ir=$(instruction_count "$build_dir/$baseline" "$input")
      printf "$count_format" "$name" "$stem" "$prog_ir" "$base_ir" "$(ratio "$prog_ir" "$base_ir")"
    done
  done
fi

if [ "$cpu_failures" -gt 0 ]; then
  echo
  echo "run.sh: $cpu_failures job(s) at 512x512 over ${cpu_limit}x the baseline's CPU time (or not measured)" >&2
  exit 1
fi
