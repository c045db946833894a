#!/usr/bin/env bash
# The device-use tests under ThreadSanitizer: the hook runner, the delayed
# poster and the harness's client share state with worker threads.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
scripts/tsan-build.sh || exit 1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/link/tsan.supp"
status=0
build-tsan/tests/app/app_test \
  --gtest_filter='AutoUseTest.*:DeviceRequestsTest.*:OtherRequestsTest.*:SavedPasswordsTest.*:DataProtection.*' || status=1
build-tsan/tests/deviceuse/deviceuse_harness_test || status=1
exit $status
