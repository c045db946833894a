#!/bin/sh
# The real client as a service (-n) auto-using a simhub device starts its
# driver bridge against hcdsim: an old driver is upgraded, the next start
# finds it up-to-date, and after -y the next start finds no drivers.
# usage: bridge_start_e2e.sh TWUI HCDSIM CERTUTIL SIMHUB
set -u
TWUI=$1
SIMHUB=$4
T=$(mktemp -d)
hcd_pid= hub_pid= twui_pid=
stop() {
  [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
}
cleanup() {
  stop "$twui_pid"
  stop "$hub_pid"
  stop "$hcd_pid"
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$T/log.txt" ] && cat "$T/log.txt" >&2
  exit 1
}
# Waits up to 20 s for a line matching $2 in file $1.
wait_for() {
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 200 ] && return 1
    sleep 0.1
  done
}
mkdir "$T/bin" "$T/tmp" "$T/state"
ln -s "$2" "$T/bin/hcdsim"
ln -s "$3" "$T/bin/certutil"
export PATH="$T/bin:$PATH" TMPDIR="$T/tmp" TWUI_STATE_DIR="$T/state" TWUI_HCD_DIR="$T/hcd" \
  TWUI_RUNTIME_DIR="$T" HOME="$T"
unset DISPLAY WAYLAND_DISPLAY TWUI_HCD_MODE TWUI_PLACEHOLDER_FAIL

hcdsim run --dir "$T/hcd" --installed 11/16/2018,18.15.19.111 >"$T/hcd.out" 2>&1 &
hcd_pid=$!
wait_for "$T/hcd.out" ready || fail "hcdsim did not start"

# One service lifetime with a fresh hub offering one device to auto-use;
# its log, with the log file's CRLF line ends made plain, is left in $T/log.
service_run() {
  "$SIMHUB" --devices 1 >"$T/hub.out" 2>&1 &
  hub_pid=$!
  wait_for "$T/hub.out" LISTENING || fail "simhub did not start"
  port=$(sed -n 's/^LISTENING //p' "$T/hub.out")
  printf '[Settings]\nManualHubs=127.0.0.1:%s\n[AutoShare]\nAll=1\n' "$port" >"$T/cfg.ini"
  rm -f "$T/log.txt"
  "$TWUI" -n -c "$T/cfg.ini" -l "$T/log.txt" >"$T/twui.out" 2>&1 &
  twui_pid=$!
  wait_for "$T/log.txt" "Connected to the Tarnwell Client Driver\|drivers could not be loaded" ||
    fail "the bridge did not start"
  stop "$twui_pid"
  twui_pid=
  stop "$hub_pid"
  hub_pid=
  tr -d '\r' <"$T/log.txt" >"$T/log"
  grep -q "Connected to the Tarnwell Client Driver (Version 2)" "$T/log" || fail "no login"
}

service_run
grep -q ':Drivers are old, they will be upgraded$' "$T/log" || fail "no upgrade"
grep -q ':The Tarnwell Client drivers will be upgraded\.$' "$T/log" || fail "no upgrade notice"
grep -q ':Tarnwell Client driver install -> Success$' "$T/log" || fail "upgrade did not succeed"
hcdsim state | grep -qx 'driver usb3 18.15.19.112 dated 11/16/2018' || fail "not upgraded: $(hcdsim state)"

service_run
grep -q ':Drivers are up-to-date$' "$T/log" || fail "not up-to-date"
grep -q 'driver install ->' "$T/log" && fail "installed again"

out=$("$TWUI" -y) || fail "twui -y exit code"
[ "$out" = "Uninstall command \"\"$T/state/drivers/uninstall-twusb3hc\" /q\" exit code 0" ] || fail "-y output: $out"
hcdsim state | grep -q '^driver\|^node' && fail "-y left: $(hcdsim state)"

service_run
grep -q ':No drivers found, they will be installed$' "$T/log" || fail "no 'No drivers found'"
grep -q ':Tarnwell Client driver install -> Success$' "$T/log" || fail "install did not succeed"
[ -z "$(ls -A "$T/tmp")" ] || fail "working folder left: $(ls -A "$T/tmp")"
echo PASS
