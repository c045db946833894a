#!/usr/bin/env bash
# farbridge's core under ThreadSanitizer: the status link's thread writes the
# device table while the window's handlers read and change it.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
tests='^farbridge_(link|handlers|node)_test$'
scripts/tsan-build.sh || exit 1
scripts/build-tests.sh --check tsan "$tests" || exit 1
# glibc's getaddrinfo_a starts its lookup thread behind ThreadSanitizer's
# back, which crashes the sanitizer's allocator: the resolver's own test runs
# in the other presets only.
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  GTEST_FILTER='-FarbridgeLinkSockets.ResolveConnectAndRefuse' \
  ctest --output-on-failure -j "$jobs" -R "$tests"
