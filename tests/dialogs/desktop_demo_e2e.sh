#!/usr/bin/env bash
# The desktop demo as a user drives it, on an X server of the test's own:
# Rename... and Ignore... on a device and Configure on the hub with the
# administrator password the demo printed, each answered as a hub answers;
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

main=$(window "Tarnwell Client")
eval "$(xdotool getwindowgeometry --shell "$main")"
# The tree's rows, 23 pixels apart: 0 the root, 1 Demo Hub, then its
# devices by name (2 Bluetooth Dongle, 3 Cruzer Blade, 4 HD Webcam C270,
# 5 LaserJet 1020, ...).
# popup ROW N: the N-th entry of that row's pop-up menu.
popup() {
  local windows
  windows=$(visible)
  xdotool mousemove $((X + 120)) $((Y + 13 + 23 * $1)) click 1 click 3
  waitfor 30 more_than "$windows" || fail "row $1's pop-up menu did not open"
  xdotool key --delay 100 $(for ((i = 0; i < $2; i++)); do printf 'Down '; done) Return
}
pipe() { TWUI_RUNTIME_DIR=$folder/run "$build/app/twui" -t "$1"; }
# The client's question or prompt (captioned as its main window), focused.
focus_box() {
  local box
  box=$(xdotool search --onlyvisible --name '^Tarnwell Client$' | grep -vx "$main" | tail -n 1)
  [ -n "$box" ] && xdotool windowfocus --sync "$box"
}

# Rename...: the hub takes the nickname and reports it back.
popup 4 5
waitfor 30 focus_box || fail "Rename... asked nothing"
xdotool type --delay 80 "Front camera"
xdotool key Return
waitfor 30 said '^NICKNAME [0-9]+ 1 [0-9]+ Front camera$' || fail "the hub was not asked for the nickname"
waitfor 30 eval 'pipe LIST | grep -qF "Front camera ("' || fail "the new nickname did not come back: $(pipe LIST)"

# Ignore... on a device with a serial asks whether all such devices go or
# just this one (Just This, left of the default Cancel). The hub lists it and
# hides it.
popup 5 6
waitfor 30 focus_box || fail "Ignore... asked nothing"
xdotool key shift+Tab Return
waitfor 30 said '^IGNORE [0-9]+ 1 3f0/2b17/SER5$' || fail "the hub was not asked to ignore the LaserJet"
waitfor 30 eval '! pipe LIST | grep -qF "LaserJet"' || fail "the ignored device is still listed: $(pipe LIST)"
sleep 1
import -window root "$screens/desktop-demo-renamed-and-ignored.png" 2>/dev/null
# A user elsewhere is shown at an address.
pipe LIST | grep -qF "(In-use by:Lab User (labuser) at fe80::" || fail "no address for the user elsewhere: $(pipe LIST)"

# Configure (Properties, the third entry of the hub's menu) takes the
# administrator password the demo printed and shows the hub's own dialog.
password=$(sed -n 's/.*administrator password "\([^"]*\)".*/\1/p' "$T/demo.out")
[ -n "$password" ] || fail "the demo printed no administrator password"
popup 1 3
waitfor 30 shown "Server Properties" || fail "Properties did not open"
xdotool windowfocus --sync "$(window "Server Properties")"
xdotool key alt+o
waitfor 30 shown "Enter Password" || fail "Configure asked for no password"
xdotool windowfocus --sync "$(window "Enter Password")"
xdotool type --delay 80 "$password"
xdotool key Return
waitfor 30 shown "Quarrybox Configuration for Demo Hub" || fail "the administration dialog did not open"
said '^ADMIN DOCUMENT ' || fail "the hub sent no administration document"
sleep 1
import -window root "$screens/desktop-demo-configure.png" 2>/dev/null
# The sample's own Close button, in the dialog's bottom right corner.
admin=$(window "Quarrybox Configuration for Demo Hub")
eval "$(xdotool getwindowgeometry --shell "$admin" | sed 's/^/ADMIN_/')"
xdotool mousemove $((ADMIN_X + ADMIN_WIDTH - 50)) $((ADMIN_Y + ADMIN_HEIGHT - 25)) click 1
gone() { ! shown "$1"; }
waitfor 30 gone "Quarrybox Configuration for Demo Hub" || fail "Close left the administration dialog open"

# The pop-up menu of the tree's root item; its ninth entry is Advanced
# Settings.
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
