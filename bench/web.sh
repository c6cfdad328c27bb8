#!/usr/bin/env bash
# The web page's figures (transfer size, time to ready, 512x512 conversions in
# the page beside the native program), from the page in build-web/ and the
# program at build/quenvar; builds both, and installs the test's npm package,
# when missing. Not run by CTest or CI.
#
#   bench/web.sh [RUNS]   (median of RUNS, default 11)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/quenvar ]] || scripts/build.sh --program
[[ -f build-web/index.html ]] || scripts/build-web.sh
[[ -d tests/web/node_modules/puppeteer-core ]] || (cd tests/web && npm ci --no-audit --no-fund)
node bench/web.mjs build/quenvar build-web "${1:-11}"
