#!/usr/bin/env bash
# CI for the web page: builds the Linux program (the expected runs) and the
# page, installs the test's one npm package (puppeteer-core, which drives
# Debian's chromium and downloads no browser), and drives the page in
# headless chromium: a table of inputs, hostile sizes and names, several
# files at once, the transparency view, the page opened from disk, its
# Content-Security-Policy.
#
#   QUENVAR_SHOTS=folder scripts/ci-web.sh   also keeps screenshots of the page
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() {
  echo "---- $1 (at $(($(date +%s) - started)) s)"
}

phase "packages"
scripts/install-deps.sh
scripts/install-packages.sh chromium
# Node.js and npm: Debian's, unless the machine has its own.
if ! command -v npm >/dev/null; then
  scripts/install-packages.sh nodejs npm
fi

phase "the Linux program"
scripts/build.sh --program

phase "the page"
scripts/build-web.sh

phase "the test's npm package"
(cd tests/web && npm ci --no-audit --no-fund)

phase "the page in headless chromium"
(cd tests/web && node --test page.test.mjs)
phase "done"
