#!/usr/bin/env bash
# The control socket, the interpreter's waits and the service's front-end
# under ThreadSanitizer: pipe threads, the listener and the main thread meet at
# the request hand-over, the wait list and the stop sequence.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
scripts/tsan-build.sh || exit 1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/link/tsan.supp"
build-tsan/tests/appplatform/appplatform_test --gtest_filter='IpcTest.*' || exit 1
build-tsan/tests/control/control_test --gtest_filter='IpcWaitsTest.*:IpcInterpreterTest.*' || exit 1
# The front-end: the poll thread's stop, its loss hand-over to the main thread,
# and settings read from many threads at once.
build-tsan/tests/control/frontend_test --gtest_filter='FrontEndTest.Poller*:FrontEndTest.Concurrent*:ServiceFrontEndTest.*'
