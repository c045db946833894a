#!/usr/bin/env bash
# Configures build-tsan and builds every program the ThreadSanitizer steps of
# test.d/ run, in one build. The first step to call it pays for all of them
# with every core busy to the end; the later steps find their programs built.
# Built one step at a time, each build's tail (one large test program linking)
# left the other cores idle, nine times over.
set -uo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null || exit 1
# device-tsan.sh and pipe-tsan.sh run these programs by name.
targets=(app_test deviceuse_harness_test control_test appplatform_test frontend_test fakesvc)
# The other steps run what a ctest regex selects, named in a line tests='...':
# the tests it selects and the programs they need, as scripts/build-tests.sh
# finds them, so a new test that matches is built with the others.
for step in $(grep -l '^scripts/tsan-build.sh' test.d/*.sh); do
  regex=$(sed -n "s/^tests='\(.*\)'$/\1/p" "$step")
  [ -n "$regex" ] || continue
  more=$(scripts/build-tests.sh --list tsan "$regex") || { echo "tsan-build.sh: $step: no targets for '$regex'"; exit 1; }
  # shellcheck disable=SC2206  # one target a word
  targets+=($more)
done
cmake --build --preset tsan -j "$(scripts/jobs.sh)" --target "${targets[@]}"
