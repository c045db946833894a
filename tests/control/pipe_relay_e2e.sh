#!/bin/sh
# The configuration relay, relayed events, the client-state report and the
# help text of the real client in the service role, with a simulated hub of
# two devices from the manual list.
# usage: pipe_relay_e2e.sh TWUI HCDSIM SIMHUB
TWUI=$1
HCDSIM=$2
SIMHUB=$3
. "$(dirname "$0")/../support/e2e.sh"

# Without a hub the report is the bare root.
settings "$T/empty.ini" </dev/null
start_service empty.ini
t "GET CLIENT STATE"
[ "$rc" -eq 0 ] && [ "$out" = "<state/>" ] || fail "a client without hubs reported: $out ($rc)"
stop_service
[ "$code" -eq 0 ] || fail "the first service exited $code"

start_hcdsim
start_simhub hub --devices 2
printf '[Settings]\nManualHubs=127.0.0.1:%s\n' "$port" | settings "$T/cfg.ini"
start_service cfg.ini

t "CONFIG_WRITE_STRING,/General/X,a,b"
[ "$rc" -eq 0 ] && [ "$out" = OK ] || fail "CONFIG_WRITE_STRING: $out ($rc)"
grep -q '^X=a,b$' "$T/cfg.ini" || fail "cfg.ini does not hold X=a,b: $(cat "$T/cfg.ini")"
t "CONFIG_READ_STRING,/General/X"
[ "$out" = "a,b" ] || fail "CONFIG_READ_STRING: $out ($rc)"
t "CONFIG_READ_INT,/General/Y,12abc"
[ "$out" = 12 ] || fail "CONFIG_READ_INT with a default: $out ($rc)"

# The report: one server with its connection's IP and both devices.
report() {
  t "GET CLIENT STATE"
  [ "$(printf '%s\n' "$out" | grep -c '^        <device ')" -eq 2 ]
}
waitfor 300 report || fail "the report did not show two devices: $out"
printf '%s\n' "$out" | head -n 1 | grep -qx '<state>' || fail "the report does not start with <state>: $out"
[ "$(printf '%s\n' "$out" | grep -c '^    <server>$')" -eq 1 ] || fail "not one server: $out"
printf '%s\n' "$out" | grep -q '^        <connection .* ip="127.0.0.1"/>$' || fail "no connection with its ip: $out"
[ "$(printf '%s\n' "$out" | grep -c 'autoUse="not-set"/>$')" -eq 2 ] || fail "auto-use is not not-set: $out"
t "AUTO USE ALL"
[ "$out" = OK ] || fail "AUTO USE ALL: $out ($rc)"
all() {
  t "GET CLIENT STATE"
  [ "$(printf '%s\n' "$out" | grep -c 'autoUse="all"/>$')" -eq 2 ]
}
waitfor 300 all || fail "auto-use all does not show: $out"

t 'EVT,<HostPortPayload eventId="21" host="127.0.0.2" port="7575"/>'
[ "$rc" -eq 0 ] && [ "$out" = OK ] || fail "EVT 21: $out ($rc)"
listed() {
  t "MANUAL HUB LIST"
  printf '%s\n' "$out" | grep -qx "127.0.0.2:7575"
}
waitfor 300 listed || fail "MANUAL HUB LIST lacks the relayed hub: $out"
t 'EVT,<StringPayload eventId="91" string="x"/>'
[ "$rc" -eq 2 ] && [ "$out" = "ERROR: event not accepted" ] || fail "EVT 91: $out ($rc)"
t VERSION
[ "$out" = 5.1.4 ] || fail "the client stopped serving after a refused event: $out ($rc)"

# The toggle rows read the settings at the time of the request. Written
# through the relay rather than toggled: turning auto-find on would start
# discovery beyond loopback.
t HELP
[ "$rc" -eq 0 ] || fail "HELP exited $rc"
printf '%s\n' "$out" | grep -q '^Turn auto-find on:$' || fail "HELP row 26 with auto-find off: $out"
printf '%s\n' "$out" | grep -q "^E.g: Use a device, $TWUI -t \"USE,QNAP.114\"$" || fail "HELP's example: $out"
t "CONFIG_WRITE_BOOL,/General/AutoFind,1"
[ "$out" = OK ] || fail "CONFIG_WRITE_BOOL: $out ($rc)"
t HELP
printf '%s\n' "$out" | grep -q '^Turn auto-find off:$' || fail "HELP row 26 did not follow the setting: $out"
t "CONFIG_WRITE_BOOL,/General/AutoFind,0"

stop_service
[ "$code" -eq 0 ] || fail "the service exited $code"
echo PASS
