#!/usr/bin/env bash
# Sets the machine up, builds both presets and runs every test in each.
set -uo pipefail
cd "$(dirname "$0")"
./setup.sh || exit 1
jobs=$(scripts/jobs.sh)
test_jobs=$(scripts/jobs.sh --tests)
status=0
broken=()   # presets that did not configure or build
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for preset in default asan; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null || { status=1; broken+=("$preset"); continue; }
  if ! cmake --build --preset "$preset" -j "$jobs"; then status=1; broken+=("$preset"); continue; fi
  dir=build; [ "$preset" = asan ] && dir=build-asan
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs") 2>&1 | tee -a "$summary"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # Cases a test binary skips itself (GTEST_SKIP) pass at ctest's level; its
  # full log still names them.
  grep -E '^\[  SKIPPED \] [0-9]+ tests?, listed below' "$dir/Testing/Temporary/LastTest.log" >>"$summary" 2>/dev/null
  tests/support/screens-index.sh "$dir/screens"
done
# Further test steps (fuzz runs, other presets), one script per part: test.d/*.sh
steps=0 failed_steps=()
for f in test.d/*.sh; do
  [ -f "$f" ] || continue
  echo "=== $f"
  steps=$((steps + 1))
  bash "$f" || { status=1; failed_steps+=("${f#test.d/}"); }
done
# One closing line over everything above: the verdict, both presets' ctest
# counts and the test.d steps, so that it never reads green when any part
# failed. ctest counts a skipped test (no root, no IPv6 on loopback) among the
# passed.
if [ $status -eq 0 ]; then verdict="all green"; else verdict="FAILED"; fi
extra=""
[ ${#broken[@]} -eq 0 ] || extra="; not built: ${broken[*]}"
steps_text="test.d: $((steps - ${#failed_steps[@]})) passed, ${#failed_steps[@]} failed"
[ ${#failed_steps[@]} -eq 0 ] || steps_text="$steps_text (${failed_steps[*]})"
awk -v verdict="$verdict" -v steps="$steps_text" -v extra="$extra" '
     /tests passed, [0-9]+ tests? failed out of/ { f += $4; t += $NF } / \(Skipped\)$/ { s++ }
     /^\[  SKIPPED \] [0-9]+ tests?, listed below/ { g += $4 }
     END { printf "test.sh: %s: ctest: %d passed, %d failed, %d skipped (and %d test cases skipped inside passing tests); %s%s\n",
                  verdict, t - f - s, f, s, g, steps, extra }' "$summary"
exit $status
