#!/usr/bin/env bash
# Fuzzes the multicast DNS answer reader for 60 s (clang, libFuzzer,
# ASan+UBSan), seeded with the reader's table (fuzz/mdns_seeds) and the
# earlier crash inputs. A crash input is written to tests/lookup/regress/,
# where ctest replays it in every build once committed.
set -uo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$(scripts/jobs.sh)" --target mdns_answer_fuzz || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/mdns_seeds/* "$work/"
find tests/lookup/regress -type f ! -name '.*' -exec cp {} "$work/" \;
./build-fuzz/fuzz/mdns_answer_fuzz -max_total_time=60 -max_len=2050 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=tests/lookup/regress/crash- "$work" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
