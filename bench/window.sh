#!/usr/bin/env bash
# The table layouts are kept in variables and used as printf formats.
# shellcheck disable=SC2059
# Window benchmark: under a private Xvfb, the time from starting a viewer on a
# 512x512 PNG to the image being on the screen at twice its size, for the
# program and for two common viewers, and where the program's time goes.
# See bench/README.md.
#
#   bench/window.sh [--runs N] [--program PATH] [--build DIR] [--data DIR]
#                   [--no-breakdown] [--install-deps]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")

program="$repo_dir/build/quenvar"
build_dir="$repo_dir/build-bench/tools"
data_dir="$repo_dir/build-bench/window"
runs=11
breakdown=1
install_deps=0
timeout_ms=20000

usage() {
  cat >&2 <<'END'
usage: bench/window.sh [--runs N] [--program PATH] [--build DIR] [--data DIR]
                       [--no-breakdown] [--install-deps]
END
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
  --runs) runs=$2; shift ;;
  --program) program=$2; shift ;;
  --build) build_dir=$2; shift ;;
  --data) data_dir=$2; shift ;;
  --no-breakdown) breakdown=0 ;;
  --install-deps) install_deps=1 ;;
  -h | --help) usage ;;
  *) echo "window.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done

# The X server, the two viewers compared with, and Xlib's headers for the
# benchmark's own tools.
packages=(xvfb feh imagemagick libx11-dev pkg-config libpng-dev build-essential)
if [ "$install_deps" = 1 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${packages[@]}"
fi
for tool in Xvfb feh display pkg-config; do
  if ! command -v "$tool" >/dev/null; then
    echo "window.sh: $tool is missing; run with --install-deps, or: apt-get install ${packages[*]}" >&2
    exit 1
  fi
done
if [ ! -x "$program" ]; then
  echo "window.sh: no program at $program (build it, or pass --program PATH)" >&2
  exit 1
fi
program=$(realpath "$program")

# make cannot take a folder whose path holds a blank: O is given relative to bench/.
mkdir -p "$build_dir"
make -s -C "$bench_dir" O="$(realpath --relative-to="$bench_dir" "$build_dir")" window >/dev/null
build_dir=$(realpath "$build_dir")
first_frame="$build_dir/first_frame"

mkdir -p "$data_dir"
data_dir=$(realpath "$data_dir")
rm -f "$data_dir"/*.png "$data_dir"/*.dsm "$data_dir"/*.csv "$data_dir"/*.log
"$build_dir/gen_inputs" "$data_dir" 512
# The smooth image is opaque, and a viewer that scales with a filter still
# shows its colours within first_frame's tolerance.
image=smooth_512.png
cd "$data_dir"

# A private X server; it writes its display number to the descriptor given
# with -displayfd once it accepts clients.
display_file="$data_dir/display-number"
rm -f "$display_file"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1600x1200x24 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if grep -q . "$display_file" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if ! grep -q . "$display_file" 2>/dev/null; then
  echo "window.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$(head -n1 "$display_file")"
export DISPLAY
unset WAYLAND_DISPLAY

names=(quenvar feh display)
# "quenvar" stands for the program's path, which may hold a blank.
commands=(
  "quenvar $image"
  "feh --zoom 200 $image"
  # Without -geometry, display places its window partly off this screen.
  "display -geometry +0+0 -resize 200% $image"
)

echo "program:  $program"
echo "machine:  $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg)"
echo "display:  Xvfb $DISPLAY, 1600x1200x24, no window manager"
echo "image:    $image (512x512, shown at 1024x1024)"
echo "runs:     median of $runs (after 1 warm-up), the three viewers interleaved"
echo

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run of viewer i; appends "frame_ms mapped_ms" to its results file.
run_viewer() {
  local i=$1 result words
  read -ra words <<<"${commands[$i]}"
  [[ "${words[0]}" != quenvar ]] || words[0]=$program
  if result=$("$first_frame" "$image" "$timeout_ms" "${words[@]}"); then
    echo "$result" | cut -d' ' -f1-2 >>"$data_dir/${names[$i]}.times"
  else
    echo "failed" >>"$data_dir/${names[$i]}.times"
  fi
}

rm -f "$data_dir"/*.times
for i in 0 1 2; do
  run_viewer "$i"
done
rm -f "$data_dir"/*.times
for round in $(seq "$runs"); do
  if [ $((round % 2)) = 1 ]; then order="0 1 2"; else order="2 1 0"; fi
  for i in $order; do
    run_viewer "$i"
  done
done

row_format="%-8s %10s %10s %10s %7s  %s\n"
printf "$row_format" viewer frame_ms min_ms mapped_ms failed command
printf "$row_format" -------- ---------- ---------- ---------- ------- -------
for i in 0 1 2; do
  file="$data_dir/${names[$i]}.times"
  frame=$(grep -v failed "$file" | cut -d' ' -f1 | median)
  least=$(grep -v failed "$file" | cut -d' ' -f1 | sort -n | head -n1)
  mapped=$(grep -v failed "$file" | cut -d' ' -f2 | median)
  failed=$(grep -c failed "$file" || true)
  printf "$row_format" "${names[$i]}" "$frame" "${least:--}" "$mapped" "$failed" "${commands[$i]}"
done

if [ "$breakdown" = 0 ]; then
  exit 0
fi

# Where the program's time goes: the audit module logs when libSDL2 is loaded
# and when the program's SDL calls start and end, each with the wall time and
# the process's CPU time; the stages below are the medians over the runs.
echo
echo "where the program's time goes (LD_AUDIT=sdl_timing_audit.so, median of $runs runs):"
stage_file="$data_dir/stages.txt"
rm -f "$stage_file"
for round in $(seq "$runs"); do
  log="$data_dir/run-$round.log"
  rm -f "$log"
  if ! result=$("$first_frame" "$image" "$timeout_ms" env LD_AUDIT="$build_dir/sdl_timing_audit.so" \
    SDL_TIMING_LOG="$log" "$program" "$image"); then
    continue
  fi
  read -r frame _ start <<<"$result"
  # "stage wall_ms cpu_ms" lines; a run whose frame was seen before its
  # first RenderPresent returned has no draw stage.
  awk -v start="$start" -v frame="$frame" '
    { t[$3] = $1 - start; c[$3] = $2 }
    function stage(name, from, to) {
      if ((from in t || from == "") && to in t) {
        printf "%s %.2f %.2f\n", name, t[to] - (from == "" ? 0 : t[from]), c[to] - (from == "" ? 0 : c[from])
      }
    }
    END {
      stage("exec", "", "loader_start")
      stage("startup", "loader_start", "main_start")
      stage("conversion", "main_start", "sdl_load_start")
      stage("load_sdl", "sdl_load_start", "sdl_load_end")
      stage("init", "sdl_load_end", "init_end")
      stage("window", "init_end", "show_window_end")
      stage("draw", "show_window_end", "first_present_end")
      if ("first_present_end" in t) {
        printf "seen %.2f -\n", frame - t["first_present_end"]
        printf "total %.2f %.2f\n", frame, c["first_present_end"]
      }
    }' "$log" >>"$stage_file"
done
stage_format="  %-12s %8s %8s  %s\n"
printf "$stage_format" stage wall_ms cpu_ms "what happens"
column_median() { awk -v s="$1" -v k="$2" '$1 == s && $k != "-" { print $k }' "$stage_file" | median; }
stage() { printf "$stage_format" "$1" "$(column_median "$2" 2)" "$(column_median "$2" 3)" "$3"; }
stage exec exec "env and the program started (env sets LD_AUDIT; CPU: env's too)"
stage start-up startup "dynamic loader: libpng, libz, libc, libm; up to main"
stage conversion conversion "PNG read, DSM written and renamed, display process forked, its own libxcb connection"
stage "load SDL" load_sdl "dlopen of libSDL2 and the libraries it links (about 45)"
stage "SDL_Init" init "SDL's video start: D-Bus, X connections, keyboard, input method, modes"
stage window window "SDL_CreateWindow, software renderer, icon, SDL_ShowWindow (waits for the map)"
stage "first draw" draw "texture upload, scaled copy, RenderPresent (shared-memory put + sync)"
stage "seen" seen "until first_frame's poll read the image back from the screen"
stage total total "start to image on screen (CPU: the program's, to the end of the draw)"
