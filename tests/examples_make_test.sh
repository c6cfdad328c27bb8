#!/usr/bin/env bash
# Runs examples/make/ as its README section says, in a copy in a folder whose
# path holds a blank, with display variables set as on a desktop (the
# Makefile drops them): every texture gets its DSM with a plain label and one
# data line per pair of texels, nothing is said on standard error, a second
# run does nothing, and a round trip's *_.png is not taken for a texture.
# Then files whose names the shell, its patterns or make would read are left
# out with one line, run nothing and survive make clean.
#
#   tests/examples_make_test.sh QUENVAR_PROGRAM EXAMPLE_FOLDER
set -euo pipefail
program=$1
example=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
work="$scratch/my textures"
mkdir "$work"
cp -r "$example/." "$work"
# The program too lies in a folder whose name holds a blank and a quote.
mkdir -p "$scratch/my tools/it's"
cp "$program" "$scratch/my tools/it's/quenvar"
program="$scratch/my tools/it's/quenvar"
cd "$work"

fail() {
  echo "examples/make: $*" >&2
  exit 1
}

export DISPLAY=:9999 WAYLAND_DISPLAY=quenvar-no-such-display
make -j2 QUENVAR="$program" 2>stderr >stdout || fail "make failed: $(cat stderr)"
[[ ! -s stderr ]] || fail "standard error was not empty: $(cat stderr)"

# The DSM, its label and its number of data lines, for each texture.
check_dsm() {
  local dsm=$1 label=$2 lines=$3
  [[ -f $dsm ]] || fail "$dsm was not made"
  grep -qx ".global My_texture_$label" "$dsm" || fail "$dsm: label is not My_texture_$label"
  [[ $(grep -c '^iyx 0x[0-9a-f]\{8\}, 0x[0-9a-f]\{8\} $' "$dsm") == "$lines" ]] || fail "$dsm: not $lines data lines"
}
check_dsm brick_.dsm brick_ 32
check_dsm art.v2/grass_.dsm grass_ 8
check_dsm sky_.dsm sky_ 4
grep -q '^iyx 0xff906010, 0xff804000 $' sky_.dsm || fail "sky_.dsm does not hold the table's first texels"

make -j2 QUENVAR="$program" >stdout 2>&1
grep -q "Nothing to be done" stdout || fail "a second run converted again: $(cat stdout)"

# A round trip beside the textures: brick_.dsm back to brick_.png.
env -u DISPLAY -u WAYLAND_DISPLAY "$program" brick_.dsm
[[ -f brick_.png ]] || fail "the round trip made no brick_.png"
make -j2 QUENVAR="$program" >stdout 2>&1
[[ ! -e brick__.dsm ]] || fail "brick_.png was taken for a texture"

make clean >/dev/null
[[ ! -e brick_.dsm && ! -e sky_.dsm && ! -e art.v2/grass_.dsm ]] || fail "make clean left outputs"

# A table named "*.csv" (once a pattern that made make clean remove every
# PNG), a texture whose name runs a command in a shell, one whose ";" once
# ended the prerequisite list: left out, with one line, and nothing run.
# shellcheck disable=SC2016 # the names are meant literally
hostile=('*.csv' 'x`touch${IFS}INJECTED`.png' 'a;b.png')
cp sky.csv "${hostile[0]}"
cp brick.png "${hostile[1]}"
cp brick.png "${hostile[2]}"
make -j2 QUENVAR="$program" 2>stderr >stdout || fail "make with hostile names failed: $(cat stderr)"
[[ "$(cat stderr)" == *"3 texture(s) left out: names with characters that make or the shell read" ]] ||
  fail "make did not say that it left three names out: $(cat stderr)"
check_dsm brick_.dsm brick_ 32
check_dsm sky_.dsm sky_ 4
[[ ! -e INJECTED ]] || fail "a texture's name ran a command"
[[ -z "$(compgen -G 'x*_.dsm')" && ! -e 'a;b_.dsm' && ! -e 'a' && ! -e '*.png' ]] ||
  fail "a hostile name was converted: $(ls)"
make clean 2>/dev/null >/dev/null
for kept in brick.png sky.csv art.v2/grass.png "${hostile[@]}"; do
  [[ -f "$kept" ]] || fail "make clean removed $kept"
done
[[ ! -e brick_.dsm && ! -e sky_.dsm ]] || fail "make clean with hostile names left outputs"
echo "examples/make: all textures converted headless, hostile names left out"
