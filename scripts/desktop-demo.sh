#!/usr/bin/env bash
# The desktop client on a simulated "Demo Hub": a simulated host controller
# (hcdsim) and server (simhub) on loopback with nine devices, one of them in
# use by "Lab User (labuser)" at "pc1" and one asking for the password "demo",
# a rendezvous address, two ignored devices and a reverse client, and twui
# with its window in the foreground. A second hub, "Spare Hub", is not in the
# client's list: its printed address is for Specify Hubs. Both hubs carry the
# sample administration document behind Configure, under a password made for
# the run and printed. What the hubs are asked (renames, nicknames, ignores,
# uses, passwords, administration requests) is printed as it happens. A
# client that restarts itself (Advanced Settings, Save) is followed on the
# same settings file; closing the client (Exit in its menu) or Ctrl-C ends
# everything the script started, by pid, and removes the folder.
#   scripts/desktop-demo.sh <build dir>
set -uo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <build dir>" >&2; exit 2; }
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "desktop-demo: no display (DISPLAY or WAYLAND_DISPLAY)" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "desktop-demo: no build directory $1" >&2; exit 2; }
twui=$build/app/twui hcdsim=$build/tools/hcdsim/hcdsim simhub=$build/tools/simhub/simhub
admin_doc=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/simhub/admin/admin-sample.xml
[ -r "$admin_doc" ] || { echo "desktop-demo: no administration document $admin_doc" >&2; exit 2; }
for exe in "$twui" "$hcdsim" "$simhub"; do
  [ -x "$exe" ] || { echo "desktop-demo: $exe is not built (cmake --build $1)" >&2; exit 2; }
done

demo="" pids=()
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  [ -n "$demo" ] && rm -rf "$demo"
}
trap cleanup EXIT
# The client may be a relaunched one the script did not start: ask it to exit
# before its hubs go.
trap 'echo; [ -n "$demo" ] && "$twui" -t EXIT >/dev/null 2>&1 && wait_gone; exit 130' INT
trap 'exit 143' TERM

# wait_line FILE SECONDS REGEX
. "$(dirname "${BASH_SOURCE[0]}")/sim-start.sh"

# A client answers on the demo's pipe ("twui -t" ends 2 when none does).
client_answers() {
  "$twui" -t "IS SERVICE" >/dev/null 2>&1
  [ $? -ne 2 ]
}
# A client stops answering on its pipe before it has finished: it still
# closes its connections and writes its settings file. It is gone once no
# process names the demo's settings file.
client_running() {
  pgrep -f -- "-c $demo/twui.ini" >/dev/null
}
# Each question starts a twui of its own (a third of a second), so the waits
# count seconds, not questions.
wait_gone() {
  local end=$((SECONDS + 10))
  while client_answers && [ $SECONDS -lt $end ]; do sleep 0.1; done
  end=$((SECONDS + 10))
  while client_running && [ $SECONDS -lt $end ]; do sleep 0.1; done
}

demo=$(mktemp -d "${TMPDIR:-/tmp}/twui-desktop-demo.XXXXXX") || exit 1
export TWUI_RUNTIME_DIR=$demo/run TWUI_STATE_DIR=$demo/state
mkdir -m 700 "$TWUI_RUNTIME_DIR" "$TWUI_STATE_DIR"

setsid "$hcdsim" run --dir "$TWUI_RUNTIME_DIR/twhcd" >"$demo/hcdsim.out" 2>&1 &
pids+=($!)
wait_line "$demo/hcdsim.out" 10 '^ready' >/dev/null || { echo "desktop-demo: hcdsim did not start" >&2; exit 1; }

# Made for this run (both hubs take it), so that no run shares it with another.
admin_password=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
[ ${#admin_password} -eq 8 ] || { echo "desktop-demo: no random bytes for the administrator password" >&2; exit 1; }

# Class codes pick the pictures: 14 video, 3 with protocol 1 keyboard and 2
# mouse, 8 storage, 7 printer, 11 smart card; "Bluetooth" in the name.
setsid "$simhub" --listen 127.0.0.1:0 --name "Demo Hub" --serial DEMO-HUB-1 \
  --device "vid=046d,pid=0825,vendor=Logitech,product=HD Webcam C270,class=14,sub=1,proto=0,nick=,hide=0" \
  --device "vid=413c,pid=2113,vendor=Dell,product=USB Keyboard,class=3,sub=1,proto=1,nick=,hide=0" \
  --device "vid=046d,pid=c077,vendor=Logitech,product=USB Optical Mouse,class=3,sub=1,proto=2,nick=,hide=0" \
  --device "vid=0781,pid=5567,vendor=SanDisk,product=Cruzer Blade,serial=4C530001,class=8,sub=6,proto=80,nick=,hide=0" \
  --device "vid=03f0,pid=2b17,vendor=HP,product=LaserJet 1020,class=7,sub=1,proto=2,nick=,hide=0" \
  --device "vid=0a12,pid=0001,vendor=CSR,product=Bluetooth Dongle,class=224,sub=1,proto=1,nick=,hide=0" \
  --device "vid=076b,pid=3021,vendor=OMNIKEY,product=Smart Card Reader,class=11,sub=0,proto=0,nick=,hide=0" \
  --device "vid=0bda,pid=8153,vendor=Realtek,product=USB Ethernet,class=2,sub=6,proto=0,nick=,user=Lab User (labuser),host=pc1,hide=0" \
  --device "vid=0951,pid=1666,vendor=Kingston,product=Secure Drive,serial=KS-0042,class=8,sub=6,proto=80,nick=,hide=0,password=demo" \
  --server-version 4.1.9 --rendezvous on \
  --ignored "4d8/101,1234/5678/ABC" --reverse "10.0.0.5:7573" \
  --rendezvous-id 3a6f1c0e9b2d48e7a1c45f0b6d8e2c71 --rendezvous-pin 00bc614e \
  --admin-doc "$admin_doc" --admin-password "$admin_password" \
  >"$demo/simhub.out" 2>&1 &
pids+=($!)
port=$(wait_line "$demo/simhub.out" 10 '^LISTENING [0-9]+' | awk '{ print $2 }')
[ -n "$port" ] || { echo "desktop-demo: simhub did not start: $(tail -n 3 "$demo/simhub.out")" >&2; exit 1; }

setsid "$simhub" --listen 127.0.0.1:0 --name "Spare Hub" --serial DEMO-HUB-2 --server-version 4.1.9 \
  --device "vid=04b8,pid=0005,vendor=EPSON,product=Label Printer,class=7,sub=1,proto=2,nick=,hide=0" \
  --admin-doc "$admin_doc" --admin-password "$admin_password" \
  >"$demo/simhub2.out" 2>&1 &
pids+=($!)
port2=$(wait_line "$demo/simhub2.out" 10 '^LISTENING [0-9]+' | awk '{ print $2 }')
[ -n "$port2" ] || { echo "desktop-demo: second simhub did not start: $(tail -n 3 "$demo/simhub2.out")" >&2; exit 1; }

# What the hubs are asked, as it happens.
tail -n 0 -q -F "$demo/simhub.out" "$demo/simhub2.out" 2>/dev/null &
pids+=($!)

cat >"$demo/twui.ini" <<INI
[Settings]
ManualHubs=127.0.0.1:$port
[General]
AutoFind=0
INI
echo "desktop-demo: \"Demo Hub\" on 127.0.0.1:$port; \"Spare Hub\" on 127.0.0.1:$port2 (not listed: add it with Specify Hubs)"
echo "desktop-demo: the \"Secure Drive\" takes the password \"demo\"; Configure (a hub's Properties) takes the administrator password \"$admin_password\""
echo "desktop-demo: Exit in the client's menu ends the demo"
# In the foreground: the script goes on when the client ends.
"$twui" -c "$demo/twui.ini" &
pids+=($!)
wait "${pids[-1]}"
# Saved settings restart the client on the same file: while a relaunched one
# answers, the hubs stay up for it.
while :; do
  end=$((SECONDS + 5))
  until client_answers; do
    [ $SECONDS -lt $end ] || break 2
    sleep 0.1
  done
  echo "desktop-demo: the client restarted; its Exit ends the demo"
  while client_answers; do sleep 1; done
  wait_gone
done
