#!/usr/bin/env bash
# The driver bridge and its controller layer under ThreadSanitizer (the
# default and asan presets run them already), and the bridge end to end with
# the server link and simhub.
set -uo pipefail
cd "$(dirname "$0")/.."
tests='^(hcd_test|driver_logic_test|driver_bridge_test|driver_end_to_end_test|simhub_test)$'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -R "$tests"
