#!/bin/sh
# The real client in the service role, hcdsim, and two hubs, one of them
# hostile, against the table of local device addresses:
# - replies for devices the hostile hub never reported take no local address,
#   so another hub's device is still plugged in, and the client logs a few
#   lines about them, not one per message;
# - once the hostile hub's grants have taken every address, a use of the
#   other hub's device answers "FAILED" and plugs nothing.
# usage: hostile_addresses_e2e.sh TWUI HCDSIM SIMHUB
TWUI=$1
HCDSIM=$2
SIMHUB=$3
. "$(dirname "$0")/../support/e2e.sh"

start_hcdsim
mkfifo "$T/hostile.cmd"
"$SIMHUB" --devices 1 --serial HOSTILE --hostname hostile-host --commands <"$T/hostile.cmd" >"$T/hostile.out" 2>&1 &
started $!
exec 3>"$T/hostile.cmd"
waitfor 300 grep -q '^LISTENING ' "$T/hostile.out" || fail "the hostile simhub did not start"
hostile_port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$T/hostile.out")
start_simhub other --serial OTHER --hostname other-host --device vid=abcd,pid=1,address=5000 --device vid=abcd,pid=2,address=5001
printf '[Settings]\nManualHubs=127.0.0.1:%s,127.0.0.1:%s\n' "$hostile_port" "$port" >"$T/cfg.ini"
start_service cfg.ini

# hostile COMMAND: runs a simhub command and waits for its answer.
answers=0
hostile() {
  echo "$1" >&3
  answers=$((answers + 1))
  answered() { [ "$(grep -c '^OK$' "$T/hostile.out")" -ge "$answers" ]; }
  waitfor 300 answered || fail "simhub did not answer '$1': $(tail -n 2 "$T/hostile.out")"
}
listed() {
  t LIST
  a=$(pick 4096)
  b1=$(pick 5000)
  b2=$(pick 5001)
  [ -n "$a" ] && [ -n "$b1" ] && [ -n "$b2" ]
}
waitfor 300 listed || fail "LIST did not show both hubs' devices: $out"
pluggedCount() { plugged | grep -c '^local='; }
pluggedAre() { [ "$(pluggedCount)" -eq "$1" ]; }

t "USE,$a"
[ "$out" = OK ] || fail "USE,$a: $out ($rc)"
waitfor 300 pluggedAre 1 || fail "the hostile hub's own device was not plugged: $(plugged)"

hostile "replies 8192 300"
waitfor 300 grep -q "which its server has not granted to this client" "$LOG" || fail "no word of the replies dropped"
t "USE,$b1"
[ "$out" = OK ] || fail "USE,$b1: $out ($rc)"
waitfor 300 pluggedAre 2 || fail "the other hub's device was not plugged: $(plugged)"
plugged | grep -q "server=0x00001388" || fail "device 5000 is not among the plugged: $(plugged)"
! grep -q "out of addresses" "$LOG" || fail "the replies took local addresses"
dropped=$(grep -c "which its server has not granted to this client" "$LOG")
[ "$dropped" -le 3 ] || fail "$dropped lines for 300 dropped replies"

# Grants take addresses: 249 fit beside the two devices in use.
hostile "grants 9000 300"
waitfor 300 pluggedAre 251 || fail "$(pluggedCount) devices plugged after the grants"
waitfor 300 grep -q "out of addresses" "$LOG" || fail "no word of the grants beyond the table"
t "USE,$b2"
[ "$out" = FAILED ] || fail "USE,$b2 with no local address left: $out ($rc)"
! plugged | grep -q "server=0x00001389" || fail "device 5001 was plugged"

stop_service
[ "$code" -eq 0 ] || fail "the service exited $code"
echo PASS
