#!/usr/bin/env bash
# The lookup tests that need no root under ThreadSanitizer: the query threads
# share the id counter and the label flag, the listeners hand transports to
# the main thread, and both are stopped from it.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
tests='^lookup_(manual|oneshot|end_to_end|mdns_codec|lite|reverse)_test$'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R "$tests"
