#!/usr/bin/env bash
# The first run as a newcomer sees it, and its two ways of failing: no device
# to find, and Ctrl-C in the middle of the traffic. Each case checks that no
# process the script started is left: every process it starts inherits this
# test's own TMPDIR, so a leftover is found by its environment, not its name.
#   first_run_test.sh <source dir> <build dir> ok|no-devices|interrupt
set -uo pipefail
src=$1 build=$2 case=$3
tmp=$(mktemp -d)
export TMPDIR=$tmp
out=$tmp/out
trap 'rm -rf "$tmp"' EXIT

# The script's own waits suit a newcomer's quiet machine; the suite runs on
# loaded ones, where starting the programs alone can take that long.
export FIRST_RUN_PATIENCE=4

die() { echo "FAIL: $*"; echo "--- first-run output"; cat "$out"; exit 1; }

# One grep over every environment: a pair of programs for each process on
# the machine took longer than the whole first run on a loaded one.
leftovers() {
  local f pid
  # grep runs without the TMPDIR it looks for, so it does not find itself.
  for f in $(env -u TMPDIR grep -lzxF "TMPDIR=$tmp" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    echo "$pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
  done
}

check_nothing_left() {
  local left
  left=$(leftovers)
  [ -z "$left" ] || die "processes left behind: $left"
}

elapsed() { echo $(( (${EPOCHREALTIME//[!0-9]/} - $1) / 1000000 )); }

start=${EPOCHREALTIME//[!0-9]/}
case $case in
  ok)
    "$src/scripts/first-run.sh" "$build" >"$out" 2>&1; rc=$?
    [ $rc -eq 0 ] || die "exit code $rc"
    # The step lines in their order, then the closing line.
    got=$(sed -nE 's/^\[[0-9]\/7\] ([A-Za-z]+) +ok .*/\1/p; s/^(first run OK) \([0-9.]+ s after the build\)$/\1/p' "$out" | tr '\n' ' ')
    [ "$got" = "Start Find Use Traffic State Release Stop first run OK " ] || die "steps: $got"
    grep -q -- '--> ' "$out" || die "no device listed"
    grep -qF '(In-use by you)' "$out" || die "no \"(In-use by you)\""
    grep -q '1000 matched, 0 wrong' "$out" || die "no traffic figures"
    [ -z "$(ls -A "$tmp" | grep -v '^out$')" ] || die "demo directory not removed: $(ls "$tmp")"
    ;;
  no-devices)
    # Find gives up after its 15 s (a newcomer's patience: this case always
    # waits it out); the rest is starting and ending the programs, which a
    # loaded machine may make slow, but never endless.
    FIRST_RUN_PATIENCE=1 "$src/scripts/first-run.sh" --devices 0 "$build" >"$out" 2>&1; rc=$?
    [ $rc -ne 0 ] || die "exit code 0 without devices"
    [ "$(elapsed "$start")" -le 150 ] || die "took $(elapsed "$start") s to fail"
    grep -q '^\[2/7\] Find  *FAILED' "$out" || die "did not fail at Find"
    grep -qF 'first run FAILED at "Find"' "$out" || die "no failing step named"
    grep -q '^--- last 30 lines of .*twui.log' "$out" || die "no twui.log tail"
    dir=$(sed -n 's/^demo directory kept: //p' "$out")
    [ -n "$dir" ] && [ -f "$dir/twui.log" ] || die "demo directory not kept: $dir"
    ;;
  interrupt)
    # Job control keeps INT deliverable to a background job, as Ctrl-C is to
    # a foreground one.
    set -m
    "$src/scripts/first-run.sh" --requests 100000000 "$build" >"$out" 2>&1 &
    pid=$!
    set +m
    until_s=$(( ${EPOCHREALTIME//[!0-9]/} / 1000000 + 150 ))
    while [ $(( ${EPOCHREALTIME//[!0-9]/} / 1000000 )) -lt $until_s ]; do
      grep -q '^\[3/7\] Use  *ok' "$out" && break
      kill -0 $pid 2>/dev/null || die "ended before Traffic"
      sleep 0.05
    done
    grep -q '^\[3/7\] Use  *ok' "$out" || die "Traffic not reached within 150 s"
    sleep 0.3
    kill -INT $pid
    wait $pid; rc=$?
    [ $rc -eq 130 ] || die "exit code $rc after INT"
    grep -q '^\[4/7\]' "$out" && die "Traffic finished before the INT"
    grep -q 'first-run: interrupted' "$out" || die "no interruption reported"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
check_nothing_left
echo "PASS $case"
