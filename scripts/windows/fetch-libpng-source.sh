#!/usr/bin/env bash
# Fetches Debian's own libpng1.6 source package into the folder given (default
# build-windows/deps/src), for the static mingw-w64 build of libpng; or, named
# as the second argument, another source package (the web build's zlib).
#
# The machine's apt lists need not carry source entries: a private apt setup in
# a temporary folder gets one `deb-src` entry, derived from the first binary
# entry of the release's main suite in the machine's own source list (one-line
# or deb822 form), fetches the source package through it, and is removed
# again. The machine's own apt lists and caches are never touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
dest=${1:-build-windows/deps/src}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
package=${2:-libpng1.6}

if compgen -G "$dest/$package-*/CMakeLists.txt" >/dev/null; then
  exit 0
fi

# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [[ -z "$codename" ]]; then
  echo "fetch-libpng-source: cannot tell the Debian release" >&2
  exit 1
fi

# Prints "URI" of the first binary entry for the main suite, from the
# one-line lists and the deb822 .sources files.
main_suite_uri() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    awk -v suite="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    awk -v suite="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          n = split(suites, s, " ")
          for (k = 1; k <= n; k++) if (s[k] == suite) { split(uris, u, " "); print u[1]; exit }
        }
        types = ""; uris = ""; suites = ""; enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^Enabled:/ { sub(/^Enabled:[ \t]*/, ""); enabled = tolower($0) }
      END { flush() }' "$file"
  done
}

uri=$(main_suite_uri | head -n 1)
if [[ -z "$uri" ]]; then
  echo "fetch-libpng-source: no entry for the $codename suite in the apt source list" >&2
  exit 1
fi

apt_dir=$(mktemp -d)
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
options=""
if [[ -f "$keyring" ]]; then
  options="[signed-by=$keyring] "
fi
echo "deb-src $options$uri $codename main" >"$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=$apt_dir/cache/pkgcache.bin"
  -o "Dir::Cache::srcpkgcache=$apt_dir/cache/srcpkgcache.bin"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -q update
# The unpacked source's debian/patches are applied by dpkg-source.
(cd "$dest" && apt-get "${apt_options[@]}" -q source "$package")
