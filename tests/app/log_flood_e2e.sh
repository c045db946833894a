#!/bin/sh
# A hub that floods the client in the service role: the lines its messages
# cause reach the log at most 20 a second per kind, and one line counts what
# was left out; a message that comes once is logged in full.
# usage: log_flood_e2e.sh TWUI HCDSIM SIMHUB
TWUI=$1
HCDSIM=$2
SIMHUB=$3
. "$(dirname "$0")/../support/e2e.sh"

# simhub reads its commands from a pipe that this script holds open.
mkfifo "$T/cmd"
"$SIMHUB" --devices 1 --commands <"$T/cmd" >"$T/hub.out" 2>&1 &
hub=$!
started $hub
exec 3>"$T/cmd"
waitfor 300 grep -q '^LISTENING ' "$T/hub.out" || fail "simhub did not start"
port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$T/hub.out" | head -n 1)
printf '[Settings]\nManualHubs=127.0.0.1:%s\n' "$port" | settings "$T/cfg.ini"
start_service cfg.ini
listed() {
  t LIST
  [ -n "$(pick 4096)" ]
}
waitfor 300 listed || fail "LIST did not show the hub's device: $out"

# Commands are answered in order, so "OK" n times means n floods were queued.
answered() { [ "$(grep -c '^OK$' "$T/hub.out")" -ge "$1" ]; }
flood=3000
start=$(date +%s)
echo "flood 45 $flood flooded" >&3       # client messages: each one a log line
echo "flood 250 $flood" >&3              # a type the client has no handler for
echo "flood 251 1" >&3                   # once: logged as it is
echo "flood 24 1 SENTINEL_NOTICE 33" >&3 # a server notice after everything else
waitfor 300 answered 4 || fail "simhub did not take the floods: $(cat "$T/hub.out")"
waitfor 600 grep -q 'SENTINEL_NOTICE' "$LOG" || fail "the notice after the flood never reached the log"
stop_service
secs=$(($(date +%s) - start + 2))
[ "$code" -eq 0 ] || fail "the service exited $code"

# Every client message is either a line or counted by a "Left out" line.
written=$(grep -c 'INFO  :flooded.$' "$LOG")
counted=$(sed -n 's/.*:Left out \([0-9]*\) more lines like: flooded.$/\1/p' "$LOG" | awk '{ n += $1 } END { print n + 0 }')
[ "$written" -ge 20 ] || fail "only $written client-message lines"
[ "$written" -le $((20 * secs)) ] || fail "$written client-message lines in $secs s"
[ $((written + counted)) -eq "$flood" ] || fail "$written written + $counted counted is not $flood"

unhandled=$(grep -c 'no handler function for msg 250.$' "$LOG")
[ "$unhandled" -ge 20 ] && [ "$unhandled" -le $((20 * secs)) ] || fail "$unhandled lines for msg 250 in $secs s"
grep -q 'Left out [0-9]* more lines like: (TProtocolHandler) no handler function for msg 250.$' "$LOG" ||
  fail "no count of the msg 250 lines left out"

[ "$(grep -c 'ERROR :(TProtocolHandler) no handler function for msg 251.$' "$LOG")" -eq 1 ] ||
  fail "the single unknown message is not logged once"
grep -q 'SENTINEL_NOTICE (127.0.0.1:' "$LOG" || fail "the notice is not logged in full"
grep -q 'Left out.*\(msg 251\|SENTINEL\)' "$LOG" && fail "a message that came once was counted as left out"
[ "$(wc -l <"$LOG")" -lt 2000 ] || fail "the log has $(wc -l <"$LOG") lines"
echo PASS
