#!/usr/bin/env bash
# One fuzz run of a test.d step: builds a libFuzzer target of the fuzz preset
# (clang, ASan+UBSan) and runs it for 60 s over a fresh copy of its seeds and
# its earlier crash inputs. A crash input is written to the regress folder,
# where ctest replays it in every build once committed.
#
#   scripts/fuzz.sh TARGET REGRESS_DIR MAX_LEN SEED...
#
# SEED: files (globs expanded by the caller) copied into the run's corpus.
set -uo pipefail
cd "$(dirname "$0")/.."
target=$1 regress=$2 max_len=$3
shift 3
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$(scripts/jobs.sh)" --target "$target" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$@" "$work/"
find "$regress" -type f ! -name '.*' -exec cp {} "$work/" \;
./build-fuzz/fuzz/"$target" -max_total_time=60 -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$regress/crash-" "$work" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
