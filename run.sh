#!/usr/bin/env bash
# Sets the machine up, builds the client and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target twui
exec build/app/twui "$@"
