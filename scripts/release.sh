#!/usr/bin/env bash
# Makes the release files of the last commit, from a clean copy of it:
#
#   scripts/release.sh [FOLDER]     (default: build-release)
#
#   FOLDER/quenvar-<version>.tar.gz                 the sources (git archive)
#   FOLDER/quenvar_<version>_<arch>.deb             the Debian package
#   FOLDER/quenvar-<version>-windows-x86_64.zip     quenvar.exe, README.txt (for Windows), LICENSE
#   FOLDER/quenvar-<version>-web.zip                the page (index.html), README.txt (for the page), LICENSE
#   FOLDER/SHA256SUMS
#
# The source tarball is made first; the package and the Windows program are
# built from the tarball unpacked in FOLDER/work (removed at the end), so a
# release holds only what the commit holds: changes not committed are left
# out. Every time in the files is the last commit's (SOURCE_DATE_EPOCH) and no
# file holds the folder it was built in, so the same commit gives the same
# bytes in any folder (scripts/ci-release.sh checks this). The static libpng
# of the Windows build is shared with this checkout's build-windows/deps.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fail() {
  echo "release: $*" >&2
  exit 1
}

out=${1:-build-release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
[[ "$out" != "$root" ]] || fail "give a folder of its own for the release files"

git rev-parse --verify --quiet HEAD >/dev/null || fail "$root is not a git checkout with a commit"
if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
  echo "release: changes not committed are left out of the release" >&2
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(quenvar VERSION \([0-9.]*\).*/\1/p')
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"
name=quenvar-$version

work=$out/work
rm -rf "$work" "$out/SHA256SUMS" "$out"/quenvar-*.tar.gz "$out"/quenvar_*.deb "$out"/quenvar-*.zip

# make_zip ARCHIVE FOLDER FILE...: the files in one folder of the zip, stored
# in the order given with the commit's time and fixed modes (0755 for a
# program, 0644 for the rest).
make_zip() {
  python3 - "$@" <<'EOF'
import os
import sys
import time
import zipfile

archive, folder, *files = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(archive, "w") as zip_file:
    for path in files:
        entry = zipfile.ZipInfo(f"{folder}/{os.path.basename(path)}", date_time=stamp)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.create_system = 3
        entry.external_attr = (0o100755 if path.endswith(".exe") else 0o100644) << 16
        with open(path, "rb") as file:
            zip_file.writestr(entry, file.read(), compresslevel=9)
EOF
}

echo "==== $name.tar.gz: the sources of $(git rev-parse --short HEAD)"
git archive --format=tar --prefix="$name/" HEAD | gzip -9 -n >"$out/$name.tar.gz"
mkdir -p "$work"
tar -xzf "$out/$name.tar.gz" -C "$work"
sources=$work/$name

echo "==== the Debian package"
deb=$("$sources/scripts/package.sh" | tail -n 1)
cp "$deb" "$out/"

echo "==== the Windows program"
QUENVAR_WINDOWS_DEPS=${QUENVAR_WINDOWS_DEPS:-$root/build-windows/deps} "$sources/scripts/build-windows.sh"
python3 "$sources/scripts/windows/check_exe.py" "$sources/build-windows/quenvar.exe"
make_zip "$out/$name-windows-x86_64.zip" "$name-windows" \
  "$sources/build-windows/quenvar.exe" "$sources/packaging/windows/README.txt" "$sources/LICENSE"

echo "==== the web page"
"$sources/scripts/build-web.sh"
make_zip "$out/$name-web.zip" "$name-web" "$sources/build-web/index.html" "$sources/packaging/web/README.txt" \
  "$sources/LICENSE"

rm -rf "$work"
(cd "$out" && sha256sum -- *.tar.gz *.deb *.zip >SHA256SUMS)
echo "==== $out"
cat "$out/SHA256SUMS"
