#!/usr/bin/env bash
# CI smoke: every fuzz target for 15 seconds (about a minute in all), with a
# throw-away work corpus. Fails on any crash, leak, hang or broken invariant.
exec "$(dirname "$0")/run.sh" smoke "${1:-15}"
