#!/bin/sh
# The service's front-end as a user meets it, on a display of its own: twui
# -n with a two-device hub, then "twui" alone opens the window over the pipe
# (service-frontend.png); after "USE" the window shows the device in use
# (service-frontend-in-use.png). A second "twui" ends at once with 0. "EXIT"
# ends the service and the front-end says so (service-frontend-lost.png);
# SIGTERM ends the front-end at once with 0.
#   service_frontend_e2e.sh TWUI HCDSIM SIMHUB SCREENS
TWUI=$1 HCDSIM=$2 SIMHUB=$3 SCREENS=$4
display=$DISPLAY
. "$(dirname "$0")/../support/e2e.sh"
mkdir -p "$SCREENS"

start_hcdsim
start_simhub hub --listen 127.0.0.1:0 --name "Service Hub" \
  --device "vid=046d,pid=0825,product=HD Webcam,class=14,nick=,hide=0" \
  --device "vid=0781,pid=5567,product=Flash Drive,class=8,nick=,hide=0"
printf '[Settings]\nManualHubs=127.0.0.1:%s\n' "$port" | settings "$T/cfg.ini"
start_service cfg.ini
listed() { t LIST && [ "$(printf '%s\n' "$out" | grep -c -- '--> ')" -eq 2 ]; }
waitfor 300 listed || fail "the service did not list the hub's two devices: $out"

picture() { DISPLAY="$display" import -window root "$SCREENS/$1.png" || fail "no picture $1"; }
command -v xdotool >/dev/null || fail "xdotool is not installed (run ./setup.sh)"
window() { DISPLAY="$display" xdotool search --onlyvisible --name '^Tarnwell Client$' | head -n 1; }
shown() { [ -n "$(window)" ]; }
# The window is drawn and its tree holds more than the root's line (the
# hub's lines darken the white tree).
drawn() {
  DISPLAY="$display" import -window "$(window)" "$T/window.png" &&
    [ "$(convert "$T/window.png" -format '%[fx:mean<0.995]' info:)" = 1 ]
}

DISPLAY="$display" "$TWUI" >"$T/fe.out" 2>&1 &
fe=$!
started $fe
waitfor 300 shown || fail "the front-end shows no window: $(cat "$T/fe.out")"
waitfor 300 drawn || fail "the front-end's window does not show the hub"
picture service-frontend
kill -0 "$fe" 2>/dev/null || fail "the front-end ended: $(cat "$T/fe.out")"

DISPLAY="$display" timeout 60 "$TWUI" >"$T/second.out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "a second front-end ended with $code: $(cat "$T/second.out")"
kill -0 "$fe" 2>/dev/null || fail "the first front-end ended"

addr=$(printf '%s\n' "$out" | sed -n 's/^ *--> HD Webcam[^(]*(\([^)]*\)).*/\1/p' | head -n 1)
[ -n "$addr" ] || fail "no webcam address in: $out"
before=$(convert "$T/window.png" -format '%[fx:mean]' info:)
t "USE,$addr"
[ "$rc" -eq 0 ] || fail "USE,$addr: $out ($rc)"
# The window learns of it from its next poll: the row grows "(In use by you)".
darker() {
  DISPLAY="$display" import -window "$(window)" "$T/window.png" &&
    [ "$(convert "$T/window.png" -format "%[fx:mean<$before]" info:)" = 1 ]
}
waitfor 300 darker || fail "the front-end's window does not show the device in use"
picture service-frontend-in-use

t EXIT
waitfor 600 eval '! kill -0 "$svc"' || fail "the service did not end"
wait "$svc"
ended $svc
sleep 3
kill -0 "$fe" 2>/dev/null || fail "the front-end ended without telling the user: $(cat "$T/fe.out")"
picture service-frontend-lost

kill -TERM "$fe"
wait "$fe"
code=$?
ended $fe
[ "$code" -eq 0 ] || fail "SIGTERM: the front-end ended with $code"
echo "service_frontend_e2e: ok"
