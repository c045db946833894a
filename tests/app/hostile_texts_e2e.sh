#!/bin/sh
# The real client in the service role against a hub whose texts hold line
# ends:
# - a serial with line feeds names an auto-use entry that the settings file
#   keeps on one line: after a restart the entry is still read, and nothing
#   of the serial became an entry of its own;
# - a product name that carries a forged device line shows as one line in
#   LIST, and DEVICE INFO and SERVER INFO keep one line per field.
# usage: hostile_texts_e2e.sh TWUI HCDSIM SIMHUB
TWUI=$1
HCDSIM=$2
SIMHUB=$3
. "$(dirname "$0")/../support/e2e.sh"

nl='
'
serial="SN${nl}[General]${nl}AdminMode=1${nl}"
product="Cam (other-hub.7)${nl}   --> Disk"
start_hcdsim
start_simhub hub --name "Hub${nl}x" --serial "$serial" --device "vid=abcd,pid=1,nick=,product=$product"
printf '[Settings]\nManualHubs=127.0.0.1:%s\n' "$port" >"$T/cfg.ini"
start_service cfg.ini

# The product name has brackets of its own, so the address is not picked
# from the line: it is the hub's hostname and the first device address.
addr=simhub-host.4096
listed() {
  t LIST
  printf '%s\n' "$out" | grep -qF "($addr)"
}
waitfor 300 listed || fail "LIST did not show the hub's device: $out"
lines=$(printf '%s\n' "$out" | grep -c -- '-->')
[ "$lines" -eq 1 ] || fail "LIST has $lines device lines: $out"
printf '%s\n' "$out" | grep -qxF "   --> Cam (other-hub.7)    --> Disk ($addr) " || fail "LIST: $out"
printf '%s\n' "$out" | grep -qxF "Hub x (simhub-host:$port) " || fail "LIST server line: $out"

t "DEVICE INFO,$addr"
[ "$(printf '%s\n' "$out" | grep -c '')" -eq 7 ] || fail "DEVICE INFO: $out"
printf '%s\n' "$out" | grep -qxF "PRODUCT: Cam (other-hub.7)    --> Disk" || fail "DEVICE INFO: $out"
t "SERVER INFO,Hub x"
printf '%s\n' "$out" | grep -qxF "NAME: Hub x" || fail "SERVER INFO: $out"
printf '%s\n' "$out" | grep -qxF "SERIAL NUMBER: SN [General] AdminMode=1 " || fail "SERVER INFO: $out"

t "AUTO USE DEVICE,$addr"
[ "$out" = OK ] || fail "AUTO USE DEVICE,$addr: $out ($rc)"
ours() {
  t LIST
  printf '%s\n' "$out" | grep -qF "($addr) (In-use by you)"
}
waitfor 300 ours || fail "auto-use did not use the device: $out"
stop_service
[ "$code" -eq 0 ] || fail "the service exited $code"
! grep -q '^AdminMode' "$T/cfg.ini" || fail "the serial wrote an entry of its own: $(cat "$T/cfg.ini")"

# The same settings read again: the entry is found, the device used at once.
rm -f "$LOG"
start_service cfg.ini
waitfor 300 ours || fail "after the restart the auto-use entry was not read: $out"
printf '%s\n' "$out" | grep -qF "  *--> Cam (other-hub.7)    --> Disk ($addr) " || fail "no auto-use mark: $out"
! grep -q "'=' expected" "$LOG" || fail "the settings file did not read back: $(grep expected "$LOG")"
stop_service
echo PASS
