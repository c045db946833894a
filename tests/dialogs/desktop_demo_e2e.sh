#!/usr/bin/env bash
# The desktop demo as a user drives it, on an X server of the test's own:
# Advanced Settings from the tree's pop-up menu, the ping period changed on
# its page, Save, Yes. The client must come back on the same settings file,
# which holds the new value, while the demo keeps its hubs up for it; Ctrl-C
# then asks the relaunched client to exit before the hubs go, and the demo
# leaves nothing behind.
# usage: desktop_demo_e2e.sh SOURCE_DIR BUILD_DIR SCREENS_DIR   (DISPLAY set)
set -u
src=$1 build=$2 screens=$3
command -v xdotool >/dev/null || { echo "FAIL: xdotool is not installed (run ./setup.sh)" >&2; exit 1; }
T=$(mktemp -d)
demo_pid=
cleanup() {
  # The demo's own group, then anything it left: only what this test started.
  [ -n "$demo_pid" ] && kill -TERM -- "-$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- demo output" >&2
  cat "$T/demo.out" >&2
  exit 1
}
# waitfor SECONDS COMMAND...: retries the command every 0.2 s.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
# A process that has ended but is not yet reaped (a relaunched client's parent
# is gone) counts as ended.
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]
}
said() { grep -qE "$1" "$T/demo.out"; }
window() { xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
shown() { [ -n "$(window "$1")" ]; }
# Pop-up menus and message boxes are windows without a name of their own.
visible() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
more_than() { [ "$(visible)" -gt "$1" ]; }

# In a process group of its own, as in a terminal: Ctrl-C reaches the demo's
# group and nothing of this test.
set -m
TMPDIR=$T bash "$src/scripts/desktop-demo.sh" "$build" >"$T/demo.out" 2>&1 &
demo_pid=$!
set +m
waitfor 60 said '^READY ' || fail "the client did not reach the Demo Hub"
waitfor 30 shown "Tarnwell Client" || fail "no main window"
folder=$(ls -d "$T"/twui-desktop-demo.* 2>/dev/null | head -n 1)
[ -n "$folder" ] || fail "no demo folder in $T"
ini=$folder/twui.ini
first=$(pgrep -f -x ".*/twui -c $ini") || fail "no client running on $ini"

# The pop-up menu of the tree's root item; its ninth entry is Advanced
# Settings.
main=$(window "Tarnwell Client")
eval "$(xdotool getwindowgeometry --shell "$main")"
windows=$(visible)
xdotool mousemove $((X + 80)) $((Y + 13)) click 1 click 3
waitfor 30 more_than "$windows" || fail "the root item's pop-up menu did not open"
xdotool key --delay 100 Down Down Down Down Down Down Down Down Down Return
waitfor 30 shown "Advanced Settings" || fail "Advanced Settings did not open"
xdotool windowfocus --sync "$(window "Advanced Settings")"
# The fourth page is Ping; its first field is the ping period.
xdotool key --delay 150 Right Right Right Tab ctrl+a
xdotool type --delay 80 "7"
windows=$(visible)
xdotool key Return
# The question belongs to the dialog; Yes is its default.
waitfor 30 more_than "$windows" || fail "Save asked nothing"
sleep 0.5
import -window root "$screens/desktop-demo-settings-question.png" 2>/dev/null
xdotool key Return

relaunched() {
  local p
  p=$(pgrep -f -x ".*/twui -c $ini") && [ "$p" != "$first" ] && ! alive "$first"
}
waitfor 60 relaunched || fail "no client came back on $ini: $(pgrep -a twui)"
grep -qx "PingInterval=7" "$ini" || fail "the settings file does not hold the new ping period: $(cat "$ini")"
waitfor 60 said '^READY [0-9]+ 2 ' || fail "the relaunched client did not reach the Demo Hub again"
waitfor 30 said "the client restarted" || fail "the demo did not follow the relaunch"
kill -0 "$demo_pid" || fail "the demo ended with the first client"
waitfor 30 shown "Tarnwell Client" || fail "the relaunched client shows no window"
sleep 1
import -window root "$screens/desktop-demo-relaunched.png" 2>/dev/null
second=$(pgrep -f -x ".*/twui -c $ini")

# Ctrl-C: the relaunched client is asked to exit, then the hubs go.
kill -INT -- "-$demo_pid"
ended() { ! kill -0 "$demo_pid" 2>/dev/null; }
waitfor 60 ended || fail "the demo did not end on Ctrl-C"
wait "$demo_pid"
rc=$?
demo_pid=
[ $rc -eq 130 ] || fail "the demo ended $rc on Ctrl-C"
! alive "$second" || fail "the relaunched client $second is still running"
said '^CLOSED [0-9]+ 2$' || fail "the relaunched client did not close its connection before the hub went"
[ ! -e "$folder" ] || fail "the demo left $folder"
pgrep -f "$folder" >/dev/null && fail "processes of the demo are left: $(pgrep -a -f "$folder")"
echo "desktop demo: relaunched on $ini with PingInterval=7; Ctrl-C ended the client and the hubs"
exit 0
