#!/usr/bin/env bash
# CI: builds the Debian package and checks it from end to end: lintian, the
# desktop entry, the MIME type and the manual page through their validators,
# the desktop entry launched as a desktop does (installed into a prefix with a
# blank, and from the package),
# an install into DESTDIR with another prefix, then the package installed
# with apt-get, the installed program run headless on the bundled example
# against the build tree's, `man quenvar`, and a purge that leaves nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}
fail() {
  echo "ci-package: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "==== Debian package: build"
scripts/install-deps.sh --package-checks
deb=$(scripts/package.sh | tail -n 1)
[[ -f "$deb" ]] || fail "no package was built"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

echo "==== lintian"
lintian --display-info --display-experimental --pedantic --fail-on error,warning "$deb"

echo "==== desktop entry and MIME type"
# The entry names the program by the path it is installed at: install into a
# prefix whose path holds a blank, and launch that entry.
prefix="$scratch/my prefix"
cmake --install build-deb --prefix "$prefix" >/dev/null
desktop-file-validate "$prefix/share/applications/quenvar.desktop"
scripts/check-desktop-entry.sh "$prefix/share/applications/quenvar.desktop" "$prefix/bin/quenvar"
# update-mime-database is the reader every desktop uses; run it on a MIME
# folder holding the base types and ours, and accept no complaint.
mkdir -p "$scratch/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$scratch/mime/packages/"
cp packaging/quenvar-mime.xml "$scratch/mime/packages/quenvar.xml"
xmllint --noout packaging/quenvar-mime.xml
XDG_DATA_DIRS="$scratch" update-mime-database "$scratch/mime" 2>"$scratch/mime.log" || true
if [[ -s "$scratch/mime.log" ]]; then
  cat "$scratch/mime.log" >&2
  fail "update-mime-database complained"
fi
grep -qx 'text/x-dsm-texture:\*\.dsm' <(cut -d: -f2- "$scratch/mime/globs2") || fail "*.dsm is not in the MIME globs"
xmllint --noout res/main_icon.svg

echo "==== manual page"
page=build-deb/packaging/quenvar.1
for device in ps utf8 ascii; do
  groff -man -T"$device" -ww -z "$page" 2>"$scratch/groff.log"
  if [[ -s "$scratch/groff.log" ]]; then
    cat "$scratch/groff.log" >&2
    fail "groff -T$device warns about the manual page"
  fi
done
mandoc -T lint -W style "$page"

echo "==== install into DESTDIR with another prefix"
DESTDIR="$scratch/destdir" cmake --install build-deb --prefix /opt/quenvar >/dev/null
for file in bin/quenvar share/man/man1/quenvar.1.gz share/applications/quenvar.desktop \
  share/icons/hicolor/16x16/apps/quenvar.png share/icons/hicolor/32x32/apps/quenvar.png \
  share/icons/hicolor/scalable/apps/quenvar.svg share/mime/packages/quenvar.xml \
  share/doc/quenvar/README.md share/doc/quenvar/LICENSE share/doc/quenvar/copyright; do
  [[ -f "$scratch/destdir/opt/quenvar/$file" ]] || fail "cmake --install did not put $file under the prefix"
done
grep -qF "exec '/opt/quenvar/bin/quenvar'" "$scratch/destdir/opt/quenvar/share/applications/quenvar.desktop" ||
  fail "the desktop entry installed under /opt/quenvar does not run /opt/quenvar/bin/quenvar"

echo "==== apt-get install"
if dpkg-query -W -f='${Status}' quenvar 2>/dev/null | grep -q "install ok installed"; then
  apt_get purge -y quenvar
fi
# Minimal images may keep dpkg from unpacking manual pages and documents;
# this package's own are let through so that the checks below see them.
apt_get install -y --no-install-recommends \
  -o DPkg::Options::=--path-include=/usr/share/man/man1/quenvar.1.gz \
  -o "DPkg::Options::=--path-include=/usr/share/doc/quenvar/*" \
  "$deb"
dpkg -L quenvar >"$scratch/files"
cat "$scratch/files"
[[ "$(command -v quenvar)" == /usr/bin/quenvar ]] || fail "quenvar is not on PATH as /usr/bin/quenvar"

echo "==== the installed program against the build tree's, headless"
mkdir -p "$scratch/installed" "$scratch/built"
cp examples/wall.png "$scratch/installed/"
cp examples/wall.png "$scratch/built/"
(cd "$scratch/installed" && env -u DISPLAY -u WAYLAND_DISPLAY quenvar wall.png && env -u DISPLAY -u WAYLAND_DISPLAY quenvar wall_.dsm)
(cd "$scratch/built" && env -u DISPLAY -u WAYLAND_DISPLAY "$root/build-deb/quenvar" wall.png &&
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/build-deb/quenvar" wall_.dsm)
for output in wall_.dsm wall_.png; do
  cmp "$scratch/installed/$output" "$scratch/built/$output" || fail "the installed program wrote another $output"
done
status=0
(cd "$scratch/installed" && env -u DISPLAY -u WAYLAND_DISPLAY quenvar ./wall.png 2>/dev/null) || status=$?
[[ $status -eq 255 ]] || fail "./wall.png ended with $status, not 255"
echo "wall.png -> wall_.dsm -> wall_.png: the same bytes as the build tree's"

echo "==== man quenvar"
[[ "$(man -w quenvar)" == /usr/share/man/man1/quenvar.1.gz ]] || fail "man does not find the installed page"
MANWIDTH=80 man quenvar 2>"$scratch/man.log" | grep -q "quenvar - convert PNG images" || fail "man quenvar shows no NAME line"
[[ ! -s "$scratch/man.log" ]] || fail "man quenvar: $(cat "$scratch/man.log")"

echo "==== the desktop knows the entry, the icon and the MIME type"
desktop-file-validate /usr/share/applications/quenvar.desktop
scripts/check-desktop-entry.sh /usr/share/applications/quenvar.desktop /usr/bin/quenvar
grep -q '^image/png=.*quenvar\.desktop' /usr/share/applications/mimeinfo.cache ||
  fail "quenvar.desktop is not offered for PNG images"
[[ -f /usr/share/mime/text/x-dsm-texture.xml ]] || fail "the MIME database lacks text/x-dsm-texture"

echo "==== apt-get purge leaves nothing behind"
apt_get purge -y quenvar
left=()
while IFS= read -r path; do
  if [[ -e "$path" && ! -d "$path" ]] || [[ -d "$path" && "$path" == *quenvar* ]]; then
    left+=("$path")
  fi
done <"$scratch/files"
if ((${#left[@]} > 0)); then
  printf '%s\n' "${left[@]}" >&2
  fail "the purge left these behind"
fi
[[ ! -e /usr/share/mime/text/x-dsm-texture.xml ]] || fail "the MIME database still holds text/x-dsm-texture"
if grep -q 'quenvar\.desktop' /usr/share/applications/mimeinfo.cache 2>/dev/null; then
  fail "the desktop still offers quenvar.desktop"
fi
echo "package checks passed"
