#!/usr/bin/env bash
# The server link's tests under ThreadSanitizer: the transports are used by
# several threads at once, so a race there is a real fault.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
cmake --preset tsan >/dev/null || exit 1
targets=(link_message_test link_frame_test link_tcp_test link_tls_test link_concurrency_test)
cmake --build --preset tsan -j "$jobs" --target "${targets[@]}" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R '^link_'
