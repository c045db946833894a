#!/usr/bin/env bash
# The reliable UDP link and the rendezvous transport under ThreadSanitizer: the
# service thread, the reader, the writer and close share the ENet host, the
# receive queue and the count of bytes in flight.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
tests='^rudp_'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R "$tests"
