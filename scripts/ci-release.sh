#!/usr/bin/env bash
# CI: makes the release twice, in two folders of different names and depths,
# and requires the same SHA256SUMS from both; then checks that no release
# file names the folder it was built in, and that lintian accepts the
# release's Debian package. Needs lintian (scripts/install-deps.sh
# --package-checks).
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
second=$scratch/second-release/of/the/same/commit

phase "the release in $first"
scripts/release.sh "$first"
phase "the release again in $second"
scripts/release.sh "$second"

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
if grep -rlaF -e "$second" -e "$scratch" -e "$PWD" "$scratch/unpacked"; then
  fail "these release files name a build folder"
fi

phase "lintian on the release's package"
lintian --display-info --display-experimental --pedantic --fail-on error,warning "$deb"
cat "$second/SHA256SUMS"
echo "---- release step: $(($(date +%s) - started)) s"
