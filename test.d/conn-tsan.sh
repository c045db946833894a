#!/usr/bin/env bash
# The connection, protocol handler and manager tests under ThreadSanitizer:
# every connection runs several threads over shared queues and flags.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
cmake --preset tsan >/dev/null || exit 1
targets=(conn_connection_test conn_protocol_handler_test conn_manager_test conn_limits_test conn_end_to_end_test
  conn_admin_road_test simhub)
cmake --build --preset tsan -j "$jobs" --target "${targets[@]}" || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/link/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R '^conn_'
