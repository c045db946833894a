#!/usr/bin/env bash
# The client's main job, start to finish, on this machine and without root:
# a simulated host controller (hcdsim) and a simulated server (simhub) on
# loopback, the real client in the service role between them. It finds the
# server, uses a device, carries 1000 USB requests, reports its state,
# releases the device and stops cleanly.
#   scripts/first-run.sh [--devices N] [--requests N] <build dir>
# --devices sets how many devices simhub offers (default 2), --requests how
# many USB requests the Traffic step carries (default 1000). Every process
# the script starts is ended by its pid on every path, Ctrl-C included. The
# demo directory is removed on success and kept (path printed) on failure.
# FIRST_RUN_PATIENCE=N multiplies every wait (Find's 15 s, the others' 10 s
# and 5 s) by N; a test on a loaded machine raises it.
set -uo pipefail
export LC_NUMERIC=C  # a dot in $EPOCHREALTIME and in the printed durations

devices=2 requests=1000
while [ $# -gt 0 ]; do
  case "$1" in
    --devices)
      [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "first-run: --devices wants a number" >&2; exit 2; }
      devices=$2; shift 2 ;;
    --requests)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "first-run: --requests wants a positive number" >&2; exit 2; }
      requests=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "first-run: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
patience=${FIRST_RUN_PATIENCE:-1}
[[ "$patience" =~ ^[1-9][0-9]*$ ]] || { echo "first-run: FIRST_RUN_PATIENCE wants a positive number" >&2; exit 2; }
wait_s=$((10 * patience)) find_s=$((15 * patience))
[ $# -eq 1 ] || { echo "usage: $0 [--devices N] [--requests N] <build dir>" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "first-run: no build directory $1" >&2; exit 2; }
twui=$build/app/twui
hcdsim=$build/tools/hcdsim/hcdsim
simhub=$build/tools/simhub/simhub
for exe in "$twui" "$hcdsim" "$simhub"; do
  [ -x "$exe" ] || { echo "first-run: $exe is not built (cmake --build $1)" >&2; exit 2; }
done

t0=$EPOCHREALTIME
demo="" log=""
pids=()          # every process started, in order
twui_pid=""
step="" step_no=0 step_t0=$t0
done_ok=0

elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }

alive() {  # running and not a zombie waiting to be reaped
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends one started process by its pid: TERM, up to $2 seconds, then KILL;
# reaps it and returns its exit status.
stop_pid() {
  local pid=$1 limit=$2 i
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < limit * 20; i++)); do alive "$pid" || break; sleep 0.05; done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  reap "$pid"
}

# Waits for a started process to end by itself (a trapped signal interrupts
# the wait) and returns its exit status.
reap() {
  local rc kept=() p
  wait "$1" 2>/dev/null; rc=$?
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
  return $rc
}

cleanup() {
  local pid
  trap - EXIT INT TERM
  # The client first, so that it sees no server leave; then the others.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}" $((5 * patience)); done
  [ -n "$demo" ] || return
  if [ $done_ok -eq 1 ]; then
    rm -rf "$demo"
  else
    [ -n "$step" ] && echo "first run FAILED at \"$step\""
    if [ -s "$log" ]; then
      echo "--- last 30 lines of $log"
      tail -n 30 "$log"
      echo "---"
    fi
    echo "demo directory kept: $demo"
  fi
}
trap 'cleanup' EXIT
trap 'echo; echo "first-run: interrupted"; exit 130' INT
trap 'echo "first-run: terminated"; exit 143' TERM

demo=$(mktemp -d "${TMPDIR:-/tmp}/twui-first-run.XXXXXX") || exit 1
export TWUI_RUNTIME_DIR=$demo/run TWUI_STATE_DIR=$demo/state
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 700 "$TWUI_RUNTIME_DIR" "$TWUI_STATE_DIR"
hcd_dir=$TWUI_RUNTIME_DIR/twhcd
log=$demo/twui.log

begin() {
  step=$1; step_no=$((step_no + 1)); step_t0=$EPOCHREALTIME
}
ok() {  # the step's line: number, name, duration, a short summary
  printf '[%d/7] %-8s ok  %6s s  %s\n' "$step_no" "$step" "$(elapsed "$step_t0")" "$*"
}
fail() {
  printf '[%d/7] %-8s FAILED after %s s: %s\n' "$step_no" "$step" "$(elapsed "$step_t0")" "$*"
  exit 1
}
indent() { sed 's/^/    /'; }

# wait_line FILE SECONDS REGEX
. "$(dirname "${BASH_SOURCE[0]}")/sim-start.sh"

now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
# --foreground: Ctrl-C reaches the request too, and the trap runs at once.
ctl() { timeout --foreground "${2:-$wait_s}" "$twui" -t "$1" 2>&1; }

# --- 1. Start
# The programs run in sessions of their own, so that Ctrl-C reaches only this
# script, whose trap then ends them in order, by pid.
begin Start
setsid "$hcdsim" run --dir "$hcd_dir" >"$demo/hcdsim.out" 2>&1 &
pids+=($!)
wait_line "$demo/hcdsim.out" "$wait_s" '^ready' >/dev/null || fail "hcdsim did not print ready: $(tail -n 3 "$demo/hcdsim.out")"
# driver-echo: the server answers each USB request with a reply carrying its tag.
setsid "$simhub" --listen 127.0.0.1:0 --devices "$devices" --mode driver-echo >"$demo/simhub.out" 2>&1 &
pids+=($!)
port=$(wait_line "$demo/simhub.out" "$wait_s" '^LISTENING [0-9]+' | awk '{ print $2 }')
[ -n "$port" ] || fail "simhub did not print LISTENING: $(tail -n 3 "$demo/simhub.out")"
cat >"$demo/twui.ini" <<EOF
[Settings]
ManualHubs=127.0.0.1:$port
[General]
AutoFind=0
AutoRefreshLookupPeriod=5
EOF
setsid "$twui" -n -c "$demo/twui.ini" -l "$log" >"$demo/twui.out" 2>&1 &
twui_pid=$!
pids+=($twui_pid)
ok "hcdsim ready, simhub on 127.0.0.1:$port with $devices device(s), twui -n pid $twui_pid"

# --- 2. Find: the server and its devices in the client's listing
begin Find
want=$((devices > 0 ? devices : 1))
listing="" found=0
deadline=$(($(now_us) + find_s * 1000000))
while [ "$(now_us)" -lt $deadline ]; do
  alive "$twui_pid" || fail "twui ended: $(tail -n 3 "$demo/twui.out")"
  listing=$(ctl LIST 2)
  if grep -qE "^\S.* \(.*:$port\)" <<<"$listing" &&
     [ "$(grep -c -- '--> ' <<<"$listing")" -ge "$want" ]; then
    found=1; break
  fi
  sleep 0.1
done
[ $found -eq 1 ] || fail "no server with $want device(s) in LIST within $find_s s; last answer:
$(indent <<<"$listing")"
# The first device's address: the text in parentheses after "--> ", before
# any in-use text.
line=$(grep -m1 -- '--> ' <<<"$listing")
line=${line%%(In-use*}
address=$(sed -E 's/.*\(([^()]*)\)[[:space:]]*$/\1/' <<<"$line")
[ -n "$address" ] && [ "$address" != "$line" ] || fail "no address in: $line"
ok "device address $address"
indent <<<"$listing"

# --- 3. Use
begin Use
answer=$(ctl "USE,$address")
[ "$answer" = OK ] || fail "USE,$address answered: $answer"
"$hcdsim" wait-plugged 1 --timeout $((wait_s * 1000)) --dir "$hcd_dir" >/dev/null 2>&1 ||
  fail "the device was not plugged into hcdsim within $wait_s s"
plugged=$("$hcdsim" plugged --dir "$hcd_dir")
local_addr=$(sed -nE '1s/^local=([0-9]+).*/\1/p' <<<"$plugged")
[ -n "$local_addr" ] || fail "hcdsim plugged: $plugged"
ok "USE,$address -> OK; hcdsim plugged: $plugged"

# --- 4. Traffic: USB requests from the host controller to the server and back
begin Traffic
# In the background, so that Ctrl-C or TERM reaches the trap at once.
setsid "$hcdsim" request --local "$local_addr" --type 13 --count "$requests" --body 64 --dir "$hcd_dir" \
  >"$demo/traffic.out" 2>&1 &
pids+=($!)
reap $!
result=$(cat "$demo/traffic.out")
matched=$(sed -nE 's/^matched ([0-9]+)$/\1/p' <<<"$result")
wrong=$(sed -nE 's/^wrong ([0-9]+)$/\1/p' <<<"$result")
[ "$matched" = "$requests" ] && [ "$wrong" = 0 ] || fail "hcdsim request: $(tr '\n' ' ' <<<"$result")"
ok "$requests matched, 0 wrong; round trip median $(sed -nE 's/^median_us //p' <<<"$result") µs," \
  "p99 $(sed -nE 's/^p99_us //p' <<<"$result") µs"

# --- 5. State
begin State
listing=$(ctl LIST)
info=$(ctl "DEVICE INFO,$address")
grep -qF '(In-use by you)' <<<"$listing" || fail "LIST does not show the device in use:
$(indent <<<"$listing")"
ok "the device is in use by this client"
indent <<<"$listing"
indent <<<"$info"

# --- 6. Release
begin Release
answer=$(ctl "STOP USING,$address")
[ "$answer" = OK ] || fail "STOP USING,$address answered: $answer"
for ((i = 0; i < wait_s * 20; i++)); do
  plugged=$("$hcdsim" plugged --dir "$hcd_dir")
  [ "$plugged" = none ] && break
  sleep 0.05
done
[ "$plugged" = none ] || fail "hcdsim still shows a device after $wait_s s: $plugged"
ok "STOP USING,$address -> OK; hcdsim plugged: none"

# --- 7. Stop
begin Stop
stop_pid "$twui_pid" "$wait_s"; rc=$?
[ $rc -eq 0 ] || fail "twui exited with $rc after TERM"
stats=$("$hcdsim" stats --dir "$hcd_dir")
stat() { sed -nE "s/^$1 ([0-9]+)$/\1/p" <<<"$stats"; }
[ "$(stat logins)" = 1 ] && [ "$(stat stops)" = 1 ] && [ "$(stat protocol_errors)" = 0 ] &&
  [ "$(stat misrouted)" = 0 ] && [ "$(stat unclean_disconnects)" = 0 ] ||
  fail "hcdsim stats: $(tr '\n' ' ' <<<"$stats")"
all=("${pids[@]}")
for pid in "${all[@]}"; do stop_pid "$pid" $((5 * patience)); done
for pid in "${all[@]}" "$twui_pid"; do
  kill -0 "$pid" 2>/dev/null && fail "process $pid is still running"
done
ok "twui exit 0; hcdsim: 1 login, 1 stop, no protocol error, misrouted message or unclean disconnect"

done_ok=1
step=""
echo "first run OK ($(elapsed "$t0") s after the build)"
