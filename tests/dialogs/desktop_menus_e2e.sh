#!/usr/bin/env bash
# The delivered program's menus as a user drives them with the keyboard,
# under a real window manager (openbox) on an X server and in a network
# namespace of the test's own: every command of the root, server and device
# pop-up menus of the desktop client and of the service's window, each with
# the window it must open (by title) or the effect it must have. Each menu is
# opened with Shift+F10 on the tree, so every step also proves that the tree
# has the keyboard at start and again after the previous window closed.
# Escape and the close box on the quit question leave the client running
# with its device in use. Every step leaves a picture in SCREENS.
#   desktop_menus_e2e.sh TWUI HCDSIM SIMHUB SCREENS
TWUI=$1 HCDSIM=$2 SIMHUB=$3 SCREENS=$4
display=$DISPLAY
. "$(dirname "$0")/../support/e2e.sh"
export DISPLAY="$display"
mkdir -p "$SCREENS"
for tool in xdotool openbox xwininfo xprop; do
  command -v $tool >/dev/null || fail "$tool is not installed (run ./setup.sh)"
done
ip link set lo up 2>/dev/null

openbox --sm-disable >"$T/openbox.out" 2>&1 &
started $!
waitfor 300 xdotool get_num_desktops || fail "openbox did not start: $(cat "$T/openbox.out")"

# ---- helpers ------------------------------------------------------------------

step=""
picture() { import -window root "$SCREENS/menus-$1.png" 2>/dev/null || fail "$step: no picture $1"; }
windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null; }
count() { windows "$1" | wc -l; }
shown() { [ -n "$(windows "$1")" ]; }
gone() { [ -z "$(windows "$1")" ]; }
# Message boxes and text entries carry the main window's title: they are the
# windows of that title other than the main window ($MAIN).
others() { windows "Tarnwell Client" | grep -vx "$MAIN"; }
boxes() { [ -n "$(others)" ]; }
no_boxes() { [ -z "$(others)" ]; }
all_visible() { xdotool search --onlyvisible --name '' 2>/dev/null | wc -l; }
more_than() { [ "$(all_visible)" -gt "$1" ]; }
ini_has() { grep -qE "$1" "$INI"; }
ini_lacks() { ! grep -qE "$1" "$INI"; }
origin() {  # the window's client area on the screen: sets X and Y
  X=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left X: *//p')
  Y=$(xwininfo -id "$1" | sed -n 's/.*Absolute upper-left Y: *//p')
}

# menu SELECT N: moves the tree's selection with the keys SELECT, opens that
# item's pop-up menu with Shift+F10 and runs its Nth command. The keys reach
# the tree only when it has the keyboard.
menu() {
  local before
  xdotool key --delay 80 $1
  before=$(all_visible)
  xdotool key shift+F10
  waitfor 300 more_than "$before" || fail "$step: the pop-up menu did not open: the tree does not have the keyboard"
  sleep 0.3
  for _ in $(seq "$2"); do xdotool key Down; sleep 0.05; done
  xdotool key Return
}

# opens TITLE NAME: the window TITLE must show; pictured as NAME.
opens() {
  waitfor 300 shown "$1" || { picture "failed-$2"; fail "$step: no window \"$1\""; }
  sleep 0.5
  picture "$2"
}
# close_with KEY TITLE: Escape or the close box (alt+F4 under openbox).
close_with() {
  xdotool windowactivate --sync "$(windows "$2" | head -n 1)" 2>/dev/null
  xdotool key "$1"
  waitfor 300 gone "$2" || fail "$step: \"$2\" did not close on $1"
}
# a_box NAME: a message box or text entry over the main window; pictured.
a_box() {
  waitfor 300 boxes || fail "$step: no box"
  sleep 0.5
  picture "$1"
}
box_closed() { waitfor 300 no_boxes || fail "$step: the box did not close"; }

start_client() {
  "$TWUI" -c "$INI" >"$T/client.out" 2>&1 &
  client=$!
  started $client
  waitfor 300 listed || fail "the client did not list the hub's devices: $out"
  waitfor 300 shown "Tarnwell Client" || fail "no main window"
  MAIN=$(windows "Tarnwell Client")
}
listed() { t LIST && [ "$(printf '%s\n' "$out" | grep -c -- '--> ')" -eq 2 ]; }
line_of() { t LIST && printf '%s\n' "$out" | grep -- "--> $1"; }
in_use() { line_of "$1" | grep -q "In-use by you"; }
free() { ! line_of "$1" | grep -q "In-use"; }
running() { kill -0 "$client" 2>/dev/null; }

# The tree: root, the hub, then its devices in alphabetical order.
ROOT=Home HUB="Home Down" FLASH="Home Down Down" WEBCAM="Home Down Down Down"

# ---- the desktop client ----------------------------------------------------------

start_hcdsim
start_simhub hub --listen 127.0.0.1:0 --name "Demo Hub" --serial DEMO1 \
  --device "vid=0781,pid=5567,product=Flash Drive,class=8,serial=FD1,nick=,hide=0" \
  --device "vid=046d,pid=0825,product=HD Webcam,class=14,serial=,nick=,hide=0"
INI=$T/twui.ini
printf '[Settings]\nManualHubs=127.0.0.1:%s\n[General]\nUpdateURL=http://127.0.0.1:1\n' "$port" | settings "$INI"
start_client
picture start
flash=$(line_of "Flash Drive" | sed -n 's/.*(\([^)]*\)).*/\1/p')
[ -n "$flash" ] || fail "no address of the Flash Drive in: $out"

# Every root command but Install and Exit, which end the client.
step="root: Auto-Find Hubs"; menu "$ROOT" 1
waitfor 300 ini_has '^AutoFind=1' || fail "$step: AutoFind was not turned on"
menu "$ROOT" 1
waitfor 300 ini_has '^AutoFind=0' || fail "$step: AutoFind was not turned off again"
step="root: Specify Hubs"; menu "$ROOT" 2; opens "Specify Hubs" manual-hubs; close_with alt+F4 "Specify Hubs"
step="root: Auto-Use All Devices"; menu "$ROOT" 4
waitfor 300 ini_has '^All=1' || fail "$step: /AutoShare/All was not turned on"
menu "$ROOT" 4
waitfor 300 ini_lacks '^All=1' || fail "$step: /AutoShare/All was not turned off again"
step="root: Start minimized"; menu "$ROOT" 5
waitfor 300 ini_has '^AutoMinimize=1' || fail "$step: not written"
menu "$ROOT" 5
waitfor 300 ini_has '^AutoMinimize=0' || fail "$step: not written back"
step="root: Always On Top"; menu "$ROOT" 6
above() { xprop -id "$(windows "Tarnwell Client" | head -n 1)" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
waitfor 300 ini_has '^AlwaysOnTop=1' || fail "$step: not written"
waitfor 300 above || fail "$step: the window manager does not keep the window above"
menu "$ROOT" 6
waitfor 300 ini_has '^AlwaysOnTop=0' || fail "$step: not written back"
waitfor 300 eval '! above' || fail "$step: the window stays above"
step="root: System Messages"; menu "$ROOT" 7; opens "System Messages" system-messages; close_with alt+F4 "System Messages"
step="root: Check for Updates"; menu "$ROOT" 8; a_box update-check; xdotool key Return; box_closed
step="root: Advanced Settings"; menu "$ROOT" 9; opens "Advanced Settings" settings; close_with Escape "Advanced Settings"
step="root: About"; menu "$ROOT" 10; opens About about
# Its Statistics button: the box closes, then the statistics window opens.
origin "$(windows About | head -n 1)"
xdotool mousemove $((X + 57)) $((Y + 397)) click 1
waitfor 300 gone About || fail "$step: Statistics did not close the about box"
opens Statistics about-statistics; close_with alt+F4 Statistics

# The server's menu.
step="server: Auto-Use Devices on this Hub"; menu "$HUB" 1
waitfor 300 ini_has '^DEMO1=1' || fail "$step: the hub's auto-use key was not turned on"
menu "$HUB" 1
waitfor 300 ini_lacks '^DEMO1=1' || fail "$step: the hub's auto-use key was not turned off again"
t "STOP USING ALL LOCAL"
waitfor 300 free "Flash Drive" || fail "$step: the auto-used devices were not given back"
step="server: Reverse Clients"; menu "$HUB" 2; opens "Specify Reverse Clients" reverse-clients
close_with Escape "Specify Reverse Clients"
step="server: Properties"; menu "$HUB" 3; opens "Server Properties" server-properties
# Its (Latency) link opens the statistics window with the latency graph.
origin "$(windows "Server Properties" | head -n 1)"
xdotool mousemove $((X + 461)) $((Y + 90)) click 1
waitfor 300 shown Statistics || fail "$step: no window \"Statistics\""
# Samples come with the pings (every 3 s): the graph draws its first line.
stats=$(windows Statistics | head -n 1)
look() { import -window "$stats" "$T/stats.png" && convert "$T/stats.png" -format '%[fx:mean]' info:; }
empty_graph=$(look)
drew() { [ "$(echo "$(look) != $empty_graph" | bc -l)" = 1 ]; }
waitfor 300 drew || fail "$step: the latency graph drew no sample"
picture latency
close_with alt+F4 Statistics
gone "Server Properties" || close_with Escape "Server Properties"

# The device's menu, on the Flash Drive (it has a serial) and the webcam (it has
# none: its ignore question has two buttons).
step="device: Use this device"; menu "$FLASH" 1
waitfor 300 in_use "Flash Drive" || fail "$step: the device was not used"
picture device-in-use
step="device: Stop using this device"; menu "$FLASH" 1
waitfor 300 free "Flash Drive" || fail "$step: the device was not given back"
# (waitfor keeps its count in n)
for item in 2 3 4; do
  step="device: auto-use item $item"; menu "$FLASH" $item
  waitfor 300 ini_has '^DEMO1\.[0-9.]*=1' || fail "$step: no auto-use key turned on"
  menu "$FLASH" $item
  waitfor 300 ini_lacks "^DEMO1\.[0-9.]*=1" || fail "$step: the auto-use key was not turned off again: $(grep DEMO1 "$INI")"
  t "STOP USING ALL LOCAL"
  waitfor 300 free "Flash Drive" || fail "$step: the device was not given back"
done
step="device: Rename"; menu "$FLASH" 5; a_box rename
xdotool type --delay 60 "Flash Stick"
xdotool key Return
box_closed
waitfor 300 eval 't LIST && printf "%s\n" "$out" | grep -q -- "--> Flash Stick"' || fail "$step: the nickname did not reach the hub: $out"
FLASHNAME="Flash Stick"
step="device: Ignore (three buttons), Escape"; menu "$FLASH" 6; a_box ignore-three; xdotool key Escape; box_closed
step="device: Ignore (Yes/No), Escape"; menu "$WEBCAM" 6; a_box ignore-question; xdotool key Escape; box_closed
step="device: Ignore (Yes/No), close box"; menu "$WEBCAM" 6; a_box ignore-question-close; xdotool key alt+F4; box_closed
listed || fail "$step: a cancelled ignore hid a device: $out"
step="device: custom event"; menu "$FLASH" 7; a_box custom-event; xdotool key Escape; box_closed
step="device: Hot-Keys"; menu "$FLASH" 8; opens "Setup Hot Keys \(Flash Drive\)" hot-keys
close_with alt+F4 "Setup Hot Keys \(Flash Drive\)"
step="device: Properties"; menu "$FLASH" 9; a_box device-properties; xdotool key Return; box_closed

# Exit while a device is in use: Escape and the close box on the question
# answer No; the client goes on with its device.
t "USE,$flash"
waitfor 300 in_use "$FLASHNAME" || fail "the device was not used for the quit question"
for key in Escape alt+F4; do
  step="root: Exit, $key on the question"; menu "$ROOT" 11; a_box "quit-question-$key"
  xdotool key "$key"
  box_closed
  sleep 1
  running || fail "$step: the client quit"
  in_use "$FLASHNAME" || fail "$step: the device is no longer in use: $out"
done

# Install Client as a Service: without an elevation program the client says
# so and stays; as root it ends, the install runs and its own outcome is
# shown, and the installed service goes on with the hub.
t "STOP USING ALL LOCAL"
waitfor 300 free "$FLASHNAME" || fail "the device was not given back before the install"
root=no
[ "$(id -u)" -eq 0 ] && root=yes
service_removed=yes
if [ $root = yes ]; then
  service_removed=no
  # Whatever happens below, the service this test installed goes.
  trap '[ $service_removed = yes ] || "$TWUI" -u >/dev/null 2>&1; e2e_cleanup' EXIT
fi
step="root: Install Client as a Service"; menu "$ROOT" 3; a_box install-service
xdotool key Return
box_closed
if [ $root = yes ]; then
  waitfor 600 eval '! running' || fail "$step: the client did not end after the install"
  wait "$client"
  ended $client
  waitfor 300 listed || fail "$step: the installed service does not list the hub's devices: $out"
else
  running || fail "$step: the client ended though the install could not be made"
  t EXIT
  wait "$client"
  ended $client
  start_service "$INI"
fi

# ---- the service's window ----------------------------------------------------------

"$TWUI" >"$T/fe.out" 2>&1 &
client=$!
started $client
waitfor 300 shown "Tarnwell Client" || fail "the service's window did not open: $(cat "$T/fe.out")"
MAIN=$(windows "Tarnwell Client")
# The window shows what the service reports once a second: its white tree
# darkens with the hub's lines.
drawn() { import -window "$MAIN" "$T/window.png" && [ "$(convert "$T/window.png" -format '%[fx:mean<0.995]' info:)" = 1 ]; }
waitfor 300 drawn || fail "the service's window does not show the hub"
picture service-start
step="service: Specify Hubs"; menu "$ROOT" 2; opens "Specify Hubs" service-manual-hubs; close_with Escape "Specify Hubs"
step="service: System Messages"; menu "$ROOT" 7; opens "System Messages" service-system-messages
close_with alt+F4 "System Messages"
step="service: Advanced Settings"; menu "$ROOT" 9; opens "Advanced Settings" service-settings
close_with alt+F4 "Advanced Settings"
step="service: About"; menu "$ROOT" 10; opens About service-about; close_with Escape About
step="service: server Properties"; menu "$HUB" 3; opens "Server Properties" service-server-properties
close_with Escape "Server Properties"
step="service: Reverse Clients"; menu "$HUB" 2; opens "Specify Reverse Clients" service-reverse-clients
close_with Escape "Specify Reverse Clients"
# The window learns of the use only from its next poll: the device's line
# grows by "(In use by you)".
mean() { import -window "$MAIN" "$T/window.png" && convert "$T/window.png" -format '%[fx:mean]' info:; }
darker() { [ "$(echo "$(mean) < $1" | bc -l 2>/dev/null || awk -v m="$(mean)" -v b="$1" 'BEGIN { print (m < b) }')" = 1 ]; }
xdotool key --delay 80 $FLASH
sleep 0.5
free_look=$(mean)
step="service: use"; menu "$FLASH" 1
waitfor 300 in_use "$FLASHNAME" || fail "$step: the device was not used"
waitfor 300 darker "$free_look" || fail "$step: the window does not show the device in use"
picture service-in-use
step="service: stop using"; menu "$FLASH" 1
waitfor 300 free "$FLASHNAME" || fail "$step: the device was not given back"
# No Hot-Keys in the service's window: Properties is the eighth command.
step="service: device Properties"; menu "$FLASH" 8; a_box service-device-properties; xdotool key Return; box_closed

# Uninstall Client Service: as root the window ends, the removal runs and its
# outcome is shown; without an elevation program the window says so and stays.
step="service: Uninstall Client Service"; menu "$ROOT" 3; a_box uninstall-service
xdotool key Return
box_closed
if [ $root = yes ]; then
  waitfor 600 eval '! running' || fail "$step: the service's window did not end"
  wait "$client"
  ended $client
  service_removed=yes
  unanswered() { t LIST; [ "$rc" -ne 0 ]; }
  waitfor 600 unanswered || fail "$step: the service still answers"
else
  running || fail "$step: the window ended though the removal could not be made"
  stop $client
  stop_service
fi
echo "desktop_menus_e2e: ok"
