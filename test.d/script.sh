#!/usr/bin/env bash
# Fuzzes the script engine for 60 s (clang, libFuzzer, ASan+UBSan), seeded with
# the script corpus, fuzz/seeds (the syntax forms and small forms of the
# generated parse cases) and the earlier crash inputs. A crash input is written
# to tests/script/regress/, where ctest replays it in every build once committed.
set -uo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$(scripts/jobs.sh)" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/script/corpus/*.chai fuzz/seeds/* "$work/"
find tests/script/regress -type f ! -name '.*' -exec cp {} "$work/" \;
./build-fuzz/fuzz/script_fuzz -max_total_time=60 -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=tests/script/regress/crash- "$work" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
