#!/usr/bin/env bash
# CI: the README's two commands (the example, then every test), as a new user
# runs them, in a fresh clone with nothing beside it, in a folder whose path
# holds a blank ("My Projects/quenvar"). The example must convert without a
# line of the program's own on standard error (no label warning).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
fail() {
  echo "ci-readme-commands: $*" >&2
  exit 1
}

alone=$(mktemp -d)
trap 'rm -rf "$alone"' EXIT
clone="$alone/My Projects/quenvar"
mkdir -p "$alone/My Projects"
# Some tests run the program as the user nobody, who must reach it.
chmod 755 "$alone" "$alone/My Projects"
git clone --quiet "$root" "$clone"
cd "$clone"

echo "==== scripts/run-example.sh in $clone"
scripts/run-example.sh 2>"$alone/example.stderr" || {
  cat "$alone/example.stderr" >&2
  fail "scripts/run-example.sh failed"
}
cat "$alone/example.stderr" >&2
if grep -a '^quenvar: ' "$alone/example.stderr"; then
  fail "the example's conversion said something on standard error"
fi
grep -qx '.global My_texture_wall_' build/example/wall_.dsm || fail "the example's label is not My_texture_wall_"

echo "==== scripts/test.sh in $clone"
scripts/test.sh

# The README's usage example and its make command, as written, from the top
# of the clone (headless here): no line of the program's own or of the
# Makefile's on standard error, and the outputs where the README says.
echo "==== the README's usage example and make command in $clone"
unset DISPLAY WAYLAND_DISPLAY
(cp examples/wall.png build/ && cd build && ./quenvar wall.png && ./quenvar wall_.dsm) 2>"$alone/usage.stderr" || {
  cat "$alone/usage.stderr" >&2
  fail "the README's usage example failed"
}
[[ ! -s "$alone/usage.stderr" ]] || fail "the README's usage example said: $(cat "$alone/usage.stderr")"
grep -qx '.global My_texture_wall_' build/wall_.dsm || fail "the README's usage example wrote no build/wall_.dsm"
[[ -f build/wall_.png ]] || fail "the README's usage example wrote no build/wall_.png"
make -C examples/make QUENVAR="$PWD/build/quenvar" -j2 >/dev/null 2>"$alone/make.stderr" || {
  cat "$alone/make.stderr" >&2
  fail "the README's make command failed"
}
[[ ! -s "$alone/make.stderr" ]] || fail "the README's make command said: $(cat "$alone/make.stderr")"
[[ -f examples/make/brick_.dsm && -f examples/make/art.v2/grass_.dsm && -f examples/make/sky_.dsm ]] ||
  fail "the README's make command did not convert the example"
[[ -z "$(git status --porcelain)" ]] || fail "git sees the make example's outputs: $(git status --porcelain)"
make -C examples/make clean >/dev/null
