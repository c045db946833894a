#!/usr/bin/env bash
# bench/run --quick against the default build: every benchmark runs once,
# briefly, and the table prints with a figure in every row. No figure is
# judged here; docs/benchmarks.md is where they are.
set -uo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bench/run --quick >"$out"; rc=$?
cat "$out"
[ $rc -eq 0 ] || { echo "bench/run --quick failed ($rc)"; exit 1; }
if grep -E '\| (missing|not run) \||\(missing\) \|$' "$out"; then
  echo "bench/run --quick: rows without a figure"
  exit 1
fi
