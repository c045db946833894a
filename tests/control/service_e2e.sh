#!/bin/sh
# The client as a registered service in a private state folder (the file
# registry, no root needed): install and start, a second install and a second
# service process, control over the pipe, removal, a removal with nothing
# registered, and a removal after the service was killed.
# usage: service_e2e.sh TWUI
TWUI=$1
HCDSIM=
SIMHUB=
. "$(dirname "$0")/../support/e2e.sh"
LOG="$T/svc.log"
settings "$T/cfg.ini" </dev/null

# status KEY: a value of the status file.
status() { sed -n "s/^$1=//p" "$T/twclient.status"; }

out=$("$TWUI" -i -c cfg.ini -l svc.log)
rc=$?
[ "$rc" -eq 0 ] || fail "twui -i exited $rc: $out"
case $out in
  "Tarnwell Client USB Sharing service installed and started successfully. "*) ;;
  *) fail "twui -i printed: $out" ;;
esac
pid=$(status pid)
[ -n "$pid" ] && started "$pid"
expected="\"$TWUI\" -n --log=\"$T/svc.log\" --config=\"$T/cfg.ini\""
grep -qxF "commandLine=$expected" "$T/services/twclient.service" ||
  fail "the record does not hold $expected: $(cat "$T/services/twclient.service")"

service() {
  t "IS SERVICE"
  [ "$out" = TRUE ]
}
waitfor 300 service || fail "IS SERVICE did not answer TRUE: $out"
t LIST
case $out in *"Tarnwell Client is running as a service") ;; *) fail "LIST: $out" ;; esac
[ "$(status state)" = 4 ] || fail "the status file is not at running: $(cat "$T/twclient.status")"

out=$("$TWUI" -i -c cfg.ini -l svc.log)
[ "$out" = "Tarnwell Client is already running as a service" ] || fail "a second twui -i printed: $out"

# A second service process finds the first and ends, leaving its status alone.
"$TWUI" -n -c "$T/cfg.ini" -l "$T/second.log" >/dev/null 2>&1
[ "$(status state)" = 4 ] && [ "$(status pid)" = "$pid" ] ||
  fail "a second twui -n changed the status file: $(cat "$T/twclient.status")"

out=$("$TWUI" -u)
[ "$out" = "Successfully removed the Tarnwell Client USB Sharing service" ] || fail "twui -u printed: $out"
gone() { ! kill -0 "$pid" 2>/dev/null; }
waitfor 300 gone || fail "the service process $pid did not end"
ended "$pid"
[ "$(status state)" = 1 ] || fail "the status file does not say stopped: $(cat "$T/twclient.status")"
[ ! -e "$T/services/twclient.service" ] || fail "the record is left"
[ ! -e "$T/twclient" ] || fail "the socket is left"
out=$("$TWUI" -u)
[ "$out" = "Tarnwell Client USB Sharing service OpenService failed, error 1060 (The specified service does not exist as an installed service.)" ] ||
  fail "a second twui -u printed: $out"

# Killed outright: the stale status file reads as a crash, and -u still removes.
out=$("$TWUI" -i -c cfg.ini -l svc.log)
pid=$(status pid)
[ -n "$pid" ] && started "$pid"
waitfor 300 service || fail "the second install did not run: $out"
kill -9 "$pid"
waitfor 300 gone || fail "the killed service did not end"
out=$("$TWUI" -u)
[ "$out" = "Successfully removed the Tarnwell Client USB Sharing service" ] || fail "twui -u after kill -9: $out"
[ ! -e "$T/services/twclient.service" ] || fail "the record is left after kill -9"
echo PASS
