#!/usr/bin/env bash
# CI: makes the release twice and requires the same SHA256SUMS from both:
# once from this checkout into a folder of its own (umask 022, TZ=UTC,
# LANG=C), once from a clone whose path holds a blank ("My Projects"), with
# its own libpng build there, into a folder of another depth whose path holds
# blanks, under umask 077, another time zone and another language. Then it
# checks that no release file names a folder it was built in, that every
# folder in the package is 0755, and that lintian accepts the package. Needs
# lintian (scripts/install-deps.sh --package-checks).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() {
  echo "---- $1 (at $(($(date +%s) - started)) s)"
}
fail() {
  echo "ci-release: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
first=$scratch/first
clone="$scratch/My Projects/quenvar"
second="$scratch/second release/of the same/commit"

# A language other than C that this machine has, C.UTF-8 at least.
other_language=C.UTF-8
for language in ja_JP.UTF-8 en_US.UTF-8; do
  if locale -a | grep -qix "${language/UTF-8/utf8}"; then
    other_language=$language
    break
  fi
done

# Both releases are of the commit checked out now, whatever is committed
# while they are made.
commit=$(git rev-parse HEAD)

phase "the release in $first (umask 022, TZ=UTC, LANG=C)"
(umask 022 && env -u LC_ALL TZ=UTC LANG=C scripts/release.sh "$first")

phase "the release again from $clone in $second (umask 077, TZ=Pacific/Kiritimati, LANG=$other_language)"
mkdir -p "$scratch/My Projects"
git clone --quiet "$PWD" "$clone"
git -C "$clone" checkout --quiet --detach "$commit"
# The clone builds its own libpng in its own folder, from the source this
# checkout has already fetched.
if [[ -d build-windows/deps/src ]]; then
  mkdir -p "$clone/build-windows/deps"
  cp -r build-windows/deps/src "$clone/build-windows/deps/src"
fi
(umask 077 && cd "$clone" && env -u LC_ALL -u QUENVAR_WINDOWS_DEPS TZ=Pacific/Kiritimati LANG="$other_language" \
  scripts/release.sh "$second")

phase "the same bytes from both folders"
if ! diff -u "$first/SHA256SUMS" "$second/SHA256SUMS"; then
  fail "the two releases differ (diffoscope shows where)"
fi

phase "no build folder named in the release files"
mkdir -p "$scratch/unpacked/deb" "$scratch/unpacked/zip" "$scratch/unpacked/src"
deb=$(compgen -G "$second/quenvar_*.deb")
dpkg-deb -x "$deb" "$scratch/unpacked/deb"
dpkg-deb -e "$deb" "$scratch/unpacked/deb/DEBIAN"
python3 -m zipfile -e "$(compgen -G "$second/quenvar-*-windows-x86_64.zip")" "$scratch/unpacked/zip"
python3 -m zipfile -e "$(compgen -G "$second/quenvar-*-web.zip")" "$scratch/unpacked/zip"
tar -xzf "$(compgen -G "$second/quenvar-*.tar.gz")" -C "$scratch/unpacked/src"
if grep -rlaF -e "$second" -e "$scratch" -e "$PWD" -e "$clone" "$scratch/unpacked"; then
  fail "these release files name a build folder"
fi

phase "each zip with the README of its own platform"
for platform in windows web; do
  readme=$(compgen -G "$scratch/unpacked/zip/quenvar-*-$platform/README.txt") ||
    fail "the $platform zip holds no README.txt"
  cmp "$readme" "packaging/$platform/README.txt" || fail "the $platform zip's README.txt is not packaging/$platform/README.txt"
  [[ -z "$(compgen -G "$scratch/unpacked/zip/quenvar-*-$platform/README.md")" ]] ||
    fail "the $platform zip holds the README of the sources"
done

phase "every folder in the package is 0755"
if dpkg-deb -c "$deb" | grep '^d' | grep -v '^drwxr-xr-x '; then
  fail "these folders of the package are not 0755"
fi

phase "lintian on the release's package"
lintian --display-info --display-experimental --pedantic --fail-on error,warning "$deb"
cat "$second/SHA256SUMS"
echo "---- release step: $(($(date +%s) - started)) s"
