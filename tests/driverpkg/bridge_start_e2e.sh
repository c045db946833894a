#!/bin/sh
# The real client as a service (-n) auto-using a simhub device starts its
# driver bridge against hcdsim: an old driver is upgraded, the next start
# finds it up-to-date, and after -y the next start finds no drivers.
# usage: bridge_start_e2e.sh TWUI HCDSIM CERTUTIL SIMHUB
TWUI=$1
HCDSIM=$2
SIMHUB=$4
. "$(dirname "$0")/../support/e2e.sh"
LOG="$T/log.txt"
mkdir "$T/bin" "$T/tmp" "$T/state"
ln -s "$2" "$T/bin/hcdsim"
ln -s "$3" "$T/bin/certutil"
export PATH="$T/bin:$PATH" TMPDIR="$T/tmp" TWUI_STATE_DIR="$T/state" TWUI_HCD_DIR="$T/hcd"
unset TWUI_PLACEHOLDER_FAIL

hcdsim run --dir "$T/hcd" --installed 11/16/2018,18.15.19.111 >"$T/hcd.out" 2>&1 &
started $!
waitfor 200 grep -q ready "$T/hcd.out" || fail "hcdsim did not start"

# One service lifetime with a fresh hub offering one device to auto-use;
# its log, with the log file's CRLF line ends made plain, is left in $T/log.
service_run() {
  start_simhub hub --devices 1
  printf '[Settings]\nManualHubs=127.0.0.1:%s\n[AutoShare]\nAll=1\n' "$port" | settings "$T/cfg.ini"
  rm -f "$LOG"
  "$TWUI" -n -c "$T/cfg.ini" -l "$LOG" >"$T/twui.out" 2>&1 &
  svc=$!
  started $svc
  # Connecting, auto-using and installing the driver: on a loaded machine this
  # takes a good part of a minute.
  waitfor 900 grep -q "Connected to the Tarnwell Client Driver\|drivers could not be loaded" "$LOG" ||
    fail "the bridge did not start"
  stop "$svc"
  stop "$hub"
  tr -d '\r' <"$LOG" >"$T/log"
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
