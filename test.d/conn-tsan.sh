#!/usr/bin/env bash
# The connection, protocol handler and manager tests under ThreadSanitizer:
# every connection runs several threads over shared queues and flags.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
tests='^conn_'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R "$tests"
