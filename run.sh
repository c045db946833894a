#!/usr/bin/env bash
# With no arguments: sets the machine up, builds the client and, on a desktop
# (DISPLAY or WAYLAND_DISPLAY set), opens its window on a simulated "Demo Hub"
# (scripts/desktop-demo.sh); without a display it runs the first run
# (scripts/first-run.sh): the client finds a simulated server, uses one of
# its devices, carries USB requests and stops cleanly.
# With arguments: builds the client and starts it with them (./run.sh -c my.ini).
# It builds only the programs it starts (the client, and for the two demos the
# simulated host controller and server); ./test.sh builds everything else.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake --preset default >/dev/null
if [ $# -eq 0 ]; then
  cmake --build --preset default --target twui hcdsim simhub
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec scripts/desktop-demo.sh build
  fi
  exec scripts/first-run.sh build
fi
cmake --build --preset default --target twui
exec build/app/twui "$@"
