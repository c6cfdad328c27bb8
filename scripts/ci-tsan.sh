#!/usr/bin/env bash
# The stalled-display cases once with the program built with
# ThreadSanitizer: the fake displays that stay silent, answer once then
# stall, trickle or send garbage, the name server that never answers, an X
# server that pauses with a dialog up, a display that stops mid-start and
# one behind a slow link. The run's own process is one thread; the display's
# process has its watch as a second one. A report (or a thread where none
# should be) ends the program with ThreadSanitizer's status 66, and the
# cases fail.
#
#   scripts/ci-tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export CI=${CI:-1}
build-tsan/tests/robustness_test --gtest_filter='*stalled_display*:*display_host_lookup*'
build-tsan/tests/desktop_test \
  --gtest_filter='*display_pauses_with_dialog_up*:*ctrl_z_and_fg_during_start*:*display_stops_mid_start*:*round_trip_of_80_ms*'
