#!/usr/bin/env bash
# How many jobs test.sh, its test.d steps and the soak run at once.
#
#   scripts/jobs.sh           build jobs: the cores this process may use
#                             (taskset shows in nproc), at most 4
#   scripts/jobs.sh --tests   ctest jobs of the two presets: twice the cores,
#                             at most 4
#
# More than 4 oversubscribes a machine that other builds already load, and the
# tests' own worker threads and child processes need cores too. The tests of
# the two presets spend most of their time waiting on sockets, timers and the
# processes they start, so on a small machine two of them share a core; the
# ThreadSanitizer steps keep one per core, their programs being busy ones.
# TW_JOBS overrides both.
if [ -n "${TW_JOBS:-}" ]; then
  echo "$TW_JOBS"
  exit 0
fi
n=$(nproc)
case "${1:-}" in
  --tests) n=$((n * 2)) ;;
  "") ;;
  *) echo "jobs.sh: unknown argument '$1'" >&2; exit 2 ;;
esac
echo $(( n < 4 ? n : 4 ))
