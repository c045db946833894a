#!/usr/bin/env bash
# How many build and test jobs test.sh, its test.d steps and the soak run at
# once: the cores this process may use (taskset shows in nproc), at most 4.
# More than that oversubscribes a machine that other builds already load, and
# the tests' own worker threads and child processes need cores too.
# TW_JOBS overrides it.
if [ -n "${TW_JOBS:-}" ]; then
  echo "$TW_JOBS"
else
  n=$(nproc)
  echo $(( n < 4 ? n : 4 ))
fi
