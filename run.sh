#!/usr/bin/env bash
# With no arguments: sets the machine up, builds the client and runs the first
# run (scripts/first-run.sh): the client finds a simulated server, uses one of
# its devices, carries USB requests and stops cleanly.
# With arguments: builds the client and starts it with them.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake --preset default >/dev/null
if [ $# -eq 0 ]; then
  cmake --build --preset default
  exec scripts/first-run.sh build
fi
cmake --build --preset default --target twui
exec build/app/twui "$@"
