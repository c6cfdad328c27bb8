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
