#!/usr/bin/env bash
# The driver bridge and its controller layer under ThreadSanitizer (the
# default and asan presets run them already).
set -uo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null || exit 1
cmake --build build-tsan -j "$(nproc)" --target hcdsim hcd_test driver_logic_test driver_bridge_test || exit 1
cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -R '^(hcd_test|driver_logic_test|driver_bridge_test)$'
