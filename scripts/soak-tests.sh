#!/usr/bin/env bash
# Runs the test suite several times under an artificial CPU load and lists
# every test that failed even once. A test that passes by luck on a quiet
# machine fails here; run it before landing a change that touches threads,
# timing or a test that starts processes.
#
#   scripts/soak-tests.sh [--runs N] [--cores K] [--load L] [--preset P...] [-R REGEX]
#
#   --runs N      run each preset's ctest N times (default 3)
#   --cores K     pin the whole run (build, load and tests) to K cores
#   --load L      keep L CPU hogs (stress-ng --cpu L) busy while the tests run
#                 (default: the number of cores the run may use; 0 for none)
#   --preset P..  presets to build and run (default: default asan)
#   -R REGEX      only the tests whose names match (passed to ctest)
#
# The logs of every run stay in the directory named at the end.
set -uo pipefail

usage() { sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

runs=3 cores="" load="" regex="" presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
    --load) [ $# -ge 2 ] || usage; load=$2; shift 2 ;;
    -R) [ $# -ge 2 ] || usage; regex=$2; shift 2 ;;
    --preset)
      shift
      [ $# -ge 1 ] && [ "${1#-}" = "$1" ] || usage
      while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do presets+=("$1"); shift; done ;;
    -h|--help) usage ;;
    *) echo "soak-tests.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "soak-tests.sh: $1 wants a number, got '$2'" >&2; exit 2; }; }
number --runs "$runs"
[ "$runs" -ge 1 ] || { echo "soak-tests.sh: --runs must be at least 1" >&2; exit 2; }
[ -z "$cores" ] || number --cores "$cores"
[ -z "$load" ] || number --load "$load"
[ ${#presets[@]} -gt 0 ] || presets=(default asan)

cd "$(dirname "$0")/.."

# Pinning first, so that everything below (the build, the load, the tests and
# every process they start) inherits it.
if [ -n "$cores" ] && [ -z "${SOAK_PINNED:-}" ]; then
  [ "$cores" -ge 1 ] || { echo "soak-tests.sh: --cores must be at least 1" >&2; exit 2; }
  # The first K of the cores this process may use, not simply 0..K-1: the
  # caller may already be confined to other cores.
  allowed=()
  IFS=, read -ra ranges < <(taskset -pc $$ | sed 's/.*: *//')
  for r in "${ranges[@]}"; do
    if [[ "$r" == *-* ]]; then
      for ((c = ${r%-*}; c <= ${r#*-}; c++)); do allowed+=("$c"); done
    else
      allowed+=("$r")
    fi
  done
  if [ "$cores" -gt ${#allowed[@]} ]; then
    echo "soak-tests.sh: --cores $cores, but only ${#allowed[@]} cores are available" >&2
    exit 2
  fi
  list=$(IFS=,; echo "${allowed[*]:0:$cores}")
  echo "soak-tests.sh: pinned to cores $list"
  args=(--runs "$runs")
  [ -z "$load" ] || args+=(--load "$load")
  [ -z "$regex" ] || args+=(-R "$regex")
  SOAK_PINNED=1 exec taskset -c "$list" "$0" "${args[@]}" --preset "${presets[@]}"
fi

cores_here=$(nproc)      # honours the pinning
jobs=$(scripts/jobs.sh)  # the same bounds as test.sh
test_jobs=$(scripts/jobs.sh --tests)
[ -n "$load" ] || load=$cores_here

./setup.sh || exit 1

for preset in "${presets[@]}"; do
  echo "=== building preset $preset"
  cmake --preset "$preset" >/dev/null || { echo "soak-tests.sh: configuring $preset failed" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$jobs" || { echo "soak-tests.sh: building $preset failed" >&2; exit 1; }
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
stress_pid=""
stop_load() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
    stress_pid=""
  fi
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM
if [ "$load" -gt 0 ]; then
  command -v stress-ng >/dev/null || { echo "soak-tests.sh: stress-ng is missing (./setup.sh installs it)" >&2; exit 1; }
  stress-ng --cpu "$load" --quiet &
  stress_pid=$!
fi
echo "soak-tests.sh: $runs run(s) of ${presets[*]} on $cores_here core(s), load $load, ctest -j $test_jobs${regex:+ -R $regex}; logs in $logs"

builddir() { case "$1" in default) echo build ;; *) echo "build-$1" ;; esac; }

# The first line of a failed test's output that says what went wrong: a
# sanitizer's report, a gtest failure with its message, a FAIL line of a shell
# test, a timeout; else the output's last line.
first_failing_line() {
  awk '
    { line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++)
        if (line[i] ~ /(ERROR|WARNING): [A-Za-z]*Sanitizer|runtime error:|LeakSanitizer/) { print line[i]; exit }
      for (i = 1; i <= NR; i++)
        if (line[i] ~ /: Failure$/) {
          msg = line[i]
          for (j = i + 1; j <= NR && j <= i + 3; j++) if (line[j] != "") { msg = msg " " line[j]; break }
          print msg; exit
        }
      for (i = 1; i <= NR; i++)
        if (line[i] ~ /(^|[^A-Za-z])(FAIL|FAILED|Error|ERROR|error:|Timeout|timed out|Aborted|Segmentation)/ && line[i] !~ /^\[  FAILED  \]|^\[  PASSED  \]/) { print line[i]; exit }
      if (NR > 0) print line[NR]
    }' | cut -c1-200
}

# One ctest log section: the output of the test named $2 in LastTest.log $1.
test_output() {
  awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == name { want = 1; next }
    want && /^Output:$/ { getline; on = 1; next }
    on && /^<end of output>$/ { exit }
    on { print }' "$1"
}

failures="$logs/failures.tsv"
: >"$failures"
status=0
for ((run = 1; run <= runs; run++)); do
  for preset in "${presets[@]}"; do
    dir=$(builddir "$preset")
    log="$logs/run$run-$preset.log"
    env=()
    [ "$preset" != tsan ] || env=(TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/link/tsan.supp")
    start=$(date +%s)
    (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j "$test_jobs" ${regex:+-R "$regex"}) >"$log" 2>&1
    rc=$?
    took=$(($(date +%s) - start))
    cp "$dir/Testing/Temporary/LastTest.log" "$logs/run$run-$preset.LastTest.log" 2>/dev/null
    # "  12 - name (Failed)" lines after "The following tests FAILED:"
    failed=$(awk '/^The following tests FAILED:/ { on = 1; next }
                  on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print }' "$log")
    summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -n 1)
    echo "run $run $preset: ${summary:-no ctest summary (exit $rc)} (${took}s)"
    if [ $rc -ne 0 ]; then
      status=1
      [ -n "$failed" ] || printf '%s\t%s\t%s\t%s\t%s\n' "$run" "$preset" "(ctest)" "exit $rc" "$(tail -n 1 "$log")" >>"$failures"
    fi
    while IFS= read -r entry; do
      [ -n "$entry" ] || continue
      name=${entry% (*}
      why=${entry##* (}; why=${why%)}
      line=$(test_output "$logs/run$run-$preset.LastTest.log" "$name" | first_failing_line)
      [ -n "$line" ] || line="(no output)"
      printf '%s\t%s\t%s\t%s\t%s\n' "$run" "$preset" "$name" "$why" "$line" >>"$failures"
    done <<<"$failed"
  done
done
stop_load

echo
if [ -s "$failures" ]; then
  echo "Tests that failed at least once:"
  echo
  echo "| test | preset | run | result | first failing line |"
  echo "|---|---|---|---|---|"
  sort -t$'\t' -k3,3 -k2,2 -k1,1n "$failures" |
    awk -F'\t' '{ gsub(/\|/, "\\|", $5); printf "| %s | %s | %s | %s | %s |\n", $3, $2, $1, $4, $5 }'
else
  echo "No test failed in $runs run(s) of ${presets[*]}."
fi
echo "logs: $logs"
exit $status
