#!/usr/bin/env bash
# The rendezvous exchange and lookup service under ThreadSanitizer: an attempt
# runs five threads on one context, and attempts outlive their service.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
tests='^rendezvous_(exchange|service)_test$'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -R "$tests"
