#!/usr/bin/env bash
# Runs examples/make/ as its README section says, in a copy in a folder whose
# path holds a blank, with display variables set as on a desktop (the
# Makefile drops them): every texture gets its DSM with a plain label and one
# data line per pair of texels, textures.h declares each label with its width,
# height and words, nothing is said on standard error, a second run does
# nothing, a texture that comes or changes is in the header at once, and a
# round trip's *_.png is not taken for a texture but named. Then files that are the user's (a logo.png beside a newer logo.csv, a
# DSM made by hand) are neither written over by make nor removed by make
# clean, and neither is a textures.h of the user's; names the shell, its
# patterns, make or quenvar would read, names whose label is no assembler
# symbol, and textures deeper than one folder, are each named on one line,
# run nothing and survive make clean; two textures giving one label are named together
# before the first conversion; and a file make wrote but the user changed
# is kept by make clean.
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

# The header: each label declared with its words, width and height.
check_header() {
  local label=$1 width=$2 height=$3 words=$4
  local line
  for line in "extern const uint32_t My_texture_${label}[$words];" "#define My_texture_${label}width $width" \
    "#define My_texture_${label}height $height" "#define My_texture_${label}words $words"; do
    grep -qxF "$line" textures.h || fail "textures.h does not say $line: $(cat textures.h)"
  done
}
check_header brick_ 8 8 64
check_header grass_ 4 4 16
check_header sky_ 4 2 8
[[ $(grep -c '^extern ' textures.h) == 3 ]] || fail "textures.h declares more than the three textures: $(cat textures.h)"
if command -v cc >/dev/null; then
  printf '#include "textures.h"\n#include "textures.h"\nint main(void) { return My_texture_sky_width - 4; }\n' >use.c
  cc -Wall -Werror -c -o /dev/null use.c || fail "textures.h does not compile, included twice"
  rm use.c
fi

make -j2 QUENVAR="$program" >stdout 2>&1
grep -q "Nothing to be done" stdout || fail "a second run converted again: $(cat stdout)"

# A texture that comes is in the header after the next run; one that goes
# leaves it; a texture that changes size changes it.
cp art.v2/grass.png moss.png
make -j2 QUENVAR="$program" >/dev/null 2>&1
check_header moss_ 4 4 16
rm moss.png moss_.dsm
make -j2 QUENVAR="$program" >/dev/null 2>&1
! grep -q moss textures.h || fail "textures.h still declares a texture that is gone: $(cat textures.h)"
cp brick.png "$scratch/brick.png"
cp art.v2/grass.png brick.png
make -j2 QUENVAR="$program" >/dev/null 2>&1
check_header brick_ 4 4 16
cp "$scratch/brick.png" brick.png
make -j2 QUENVAR="$program" >/dev/null 2>&1
check_header brick_ 8 8 64

# A round trip beside the textures: brick_.dsm back to brick_.png.
env -u DISPLAY -u WAYLAND_DISPLAY "$program" brick_.dsm
[[ -f brick_.png ]] || fail "the round trip made no brick_.png"
make -j2 QUENVAR="$program" >stdout 2>stderr
[[ ! -e brick__.dsm ]] || fail "brick_.png was taken for a texture"
[[ "$(cat stderr)" == 'Makefile: brick_.png: left out: a name ending in "_" is what a DSM converts back to (brick_.dsm gives brick_.png), not a texture: rename it to convert it' ]] ||
  fail "make did not name the round trip's brick_.png: $(cat stderr)"


make clean >stdout 2>stderr
[[ ! -s stderr ]] || fail "make clean said: $(cat stderr)"
[[ ! -e brick_.dsm && ! -e sky_.dsm && ! -e sky.png && ! -e art.v2/grass_.dsm && ! -e textures.h &&
  ! -e .quenvar-made ]] || fail "make clean left outputs: $(ls -A . art.v2)"
# The round trip's brick_.png was made by hand, not by make.
[[ -f brick.png && -f sky.csv && -f art.v2/grass.png && -f brick_.png ]] || fail "make clean removed a file it did not write"
rm brick_.png

# Files that are the user's, not make's: a logo.png beside a newer table of
# the same name, and a DSM made by hand. Neither is written over by make nor
# removed by make clean; each texture whose output they are is named.
cp brick.png logo.png
cp sky.csv logo.csv
touch -d '+1 hour' logo.csv
cp art.v2/grass.png hand.png
env -u DISPLAY -u WAYLAND_DISPLAY "$program" hand.png
kept="$scratch/kept"
mkdir "$kept"
echo '/* the user'"'"'s own */' >textures.h
cp -p logo.png hand_.dsm textures.h "$kept/"
# Names make, the shell or quenvar would read as more than a name, each
# named with its reason: a table named "*.csv" (once a pattern that made make
# clean remove every PNG), a texture whose name runs a command in a shell,
# one whose ";" once ended the prerequisite list, a blank beside a texture
# named as its second word, a newline, a second ".", capitals, a trailing
# "_", names whose label is no assembler symbol, and textures deeper than
# one folder.
# shellcheck disable=SC2016 # the names are meant literally
odd=('*.csv' 'x`touch${IFS}INJECTED`.png' 'a;b.png' 'my brick.png' $'new\nline.png' 'tex.v2.png' 'TEX.PNG'
  'floor_.png' 'hud-bar.png' 'a+b.csv' 'deep/er/d.png' 'deep/er/est/e.csv')
mkdir -p deep/er/est
for name in "${odd[@]}"; do
  case $name in
  *.csv) cp sky.csv "$name" ;;
  *) cp brick.png "$name" ;;
  esac
done
# Two folders with one name: one label for both.
mkdir again
cp brick.png again/brick.png
make -j2 QUENVAR="$program" >all 2>&1 || fail "make with names of every kind failed: $(cat all)"
grep '^Makefile: ' all >stderr || true
! grep -v -e '^Makefile: ' -e '^cd ' all || fail "make said more than its conversions and lines: $(cat all)"

unsafe='left out: a blank, a control character or a character that make or the shell read: rename it'
# shellcheck disable=SC2016 # the names are meant literally
expected=(
  "Makefile: *.csv: $unsafe"
  'Makefile: x`touch${IFS}INJECTED`.png: '"$unsafe"
  "Makefile: a;b.png: $unsafe"
  "Makefile: my brick.png: $unsafe"
  "Makefile: new?line.png: $unsafe"
  'Makefile: tex.v2.png: left out: a second "." in the name, and quenvar takes everything after the first as the extension: rename it'
  'Makefile: TEX.PNG: left out: an extension in capitals: rename it to end in .png or .csv'
  'Makefile: floor_.png: left out: a name ending in "_" is what a DSM converts back to (floor_.dsm gives floor_.png), not a texture: rename it to convert it'
  'Makefile: hud-bar.png: left out: the label My_texture_hud-bar_ is not an assembler symbol: rename it to letters, digits and "_" alone before its "."'
  'Makefile: a+b.csv: left out: the label My_texture_a+b_ is not an assembler symbol: rename it to letters, digits and "_" alone before its "."'
  "Makefile: textures.h: not written: there and not made by make; move it away to have make write it"
  'Makefile: logo.csv: left out: logo.png is there and was not made from it: rename one of them'
  'Makefile: hand.png: left out: hand_.dsm is there and was not made by make: move it away to convert this texture'
  'Makefile: deep/er/d.png: left out: more than one folder down; move it up, or give its folder a Makefile'
  'Makefile: deep/er/est/e.csv: left out: more than one folder down; move it up, or give its folder a Makefile'
  'Makefile: again/brick.png and brick.png: one label, My_texture_brick_: a program can link only one of their DSMs; rename all but one'
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" stderr || fail "make did not say: $line; it said: $(cat stderr)"
done
[[ $(wc -l <stderr) == "${#expected[@]}" ]] || fail "make said more than one line per name: $(cat stderr)"
# Named before anything is converted.
first_conversion=$(grep -n -m1 '^cd ' all | cut -d: -f1)
last_line=$(grep -n -F 'one label, My_texture_brick_' all | cut -d: -f1)
((last_line < first_conversion)) || fail "the label given twice was named after a conversion: $(cat all)"

cmp logo.png "$kept/logo.png" || fail "make wrote over the user's logo.png"
cmp hand_.dsm "$kept/hand_.dsm" || fail "make wrote over a DSM made by hand"
cmp textures.h "$kept/textures.h" || fail "make wrote over the user's textures.h"
check_dsm logo_.dsm logo_ 32
check_dsm again/brick_.dsm brick_ 32
check_dsm brick_.dsm brick_ 32
[[ ! -e INJECTED ]] || fail "a texture's name ran a command"
[[ -z "$(compgen -G 'x*_.dsm')" && ! -e 'a;b_.dsm' && ! -e 'a' && ! -e 'my' && ! -e '*.png' && ! -e tex_.dsm &&
  ! -e floor__.dsm && ! -e deep/er/d_.dsm && ! -e TEX_.dsm && ! -e hud-bar_.dsm && ! -e a+b.png ]] ||
  fail "a name left out was converted: $(ls -A)"

make clean >/dev/null 2>stderr
[[ ! -s stderr ]] || fail "make clean said: $(cat stderr)"
cmp logo.png "$kept/logo.png" || fail "make clean changed the user's logo.png"
cmp hand_.dsm "$kept/hand_.dsm" || fail "make clean changed a DSM made by hand"
cmp textures.h "$kept/textures.h" || fail "make clean changed the user's textures.h"
for name in brick.png sky.csv art.v2/grass.png logo.csv hand.png again/brick.png "${odd[@]}"; do
  [[ -f "$name" ]] || fail "make clean removed $name"
done
[[ ! -e brick_.dsm && ! -e logo_.dsm && ! -e again/brick_.dsm && ! -e sky.png ]] || fail "make clean left outputs: $(ls -A)"

# Without the user's textures.h, make writes its own: the label two
# textures give is left out of it, with a note naming each.
rm textures.h
make -j2 QUENVAR="$program" >/dev/null 2>&1 || fail "make without the user's textures.h failed"
if ! grep -qxF '/* again/brick.png: left out, since another texture gives My_texture_brick_ too */' textures.h ||
  grep -q '^extern const uint32_t My_texture_brick_' textures.h; then
  fail "textures.h declares the label two textures give: $(cat textures.h)"
fi
check_header grass_ 4 4 16
make clean >/dev/null 2>&1

# A file make wrote, changed since: kept by make clean, with a line.
rm -rf deep again "${odd[@]}" logo.csv hand.png hand_.dsm
make QUENVAR="$program" >/dev/null 2>&1
echo '# edited' >>brick_.dsm
make clean >/dev/null 2>stderr
[[ -f brick_.dsm && ! -e sky_.dsm && ! -e textures.h ]] || fail "make clean removed a file changed since make wrote it, or left one it wrote"
[[ "$(cat stderr)" == "Makefile: brick_.dsm: kept: changed since make wrote it" ]] || fail "make clean did not name the changed brick_.dsm: $(cat stderr)"
echo "examples/make: textures converted headless; every name left out named; files not make's kept"
