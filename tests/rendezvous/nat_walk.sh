#!/usr/bin/env bash
# The walk a new user makes with a hub behind the rendezvous service, in the
# layout of with-netns.sh --nat: the service (twui -n) and hcdsim in A behind
# the masquerading router, rdvserver and rdvpunch --serve in B.
#   nat_walk.sh TWUI HCDSIM RDVSERVER RDVPUNCH PKI_DIR
# Plain, then TLS against the test CA: the hub and both devices in LIST, the
# cleartext warning in the log (plain) or the CA's certificate in "SERVER
# INFO" (TLS); USE plugs a device into hcdsim and STOP USING unplugs it; the
# hub killed leaves LIST, started again (the other punch order) it comes
# back; while it is connected rdvserver hears no new connect request for it.
# Every wait is generous (WALK_PATIENCE=N multiplies them); the times taken
# are printed. Skipped (77) outside with-netns.sh --nat.
set -uo pipefail
if [ -z "${NK_GW_NETNS:-}" ] || [ -z "${NK_ROUTER_NETNS:-}" ]; then
  echo "SKIP: not run under with-netns.sh --nat"
  exit 77
fi
[ $# -eq 5 ] || { echo "usage: $0 TWUI HCDSIM RDVSERVER RDVPUNCH PKI_DIR" >&2; exit 2; }
twui=$1 hcdsim=$2 rdvserver=$3 rdvpunch=$4 pki=$5
patience=${WALK_PATIENCE:-1}
export LC_NUMERIC=C
id=15XP88JoJrVRdzj94Sn8Tx pin=oE9Z5

work=$(mktemp -d "${TMPDIR:-/tmp}/nat-walk.XXXXXX") || exit 1
export TWUI_RUNTIME_DIR=$work/run TWUI_STATE_DIR=$work/state
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 700 "$TWUI_RUNTIME_DIR" "$TWUI_STATE_DIR"
hcd_dir=$TWUI_RUNTIME_DIR/twhcd
pids=() twui_pid="" punch_pid="" punch_out="" punches=0 ok=0

stop_pid() {  # TERM, up to 10 s, then KILL; reaped
  local i
  kill -TERM "$1" 2>/dev/null
  for ((i = 0; i < 200; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  if [ $ok -eq 1 ]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "FAIL: $*"
  for f in "$work"/run.log "$work"/server.out "$punch_out"; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }
  done
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# until_true SECONDS COMMAND...: runs the command until it succeeds.
until_true() {
  local end=$(($(date +%s) + $1 * patience))
  shift
  while [ "$(date +%s)" -lt $end ]; do "$@" && return 0; sleep 0.2; done
  return 1
}
ctl() { timeout 15 "$twui" -t "$1" 2>&1; }
# ip execs the program, so $! is its pid (a shell function would leave a
# subshell's pid, and the program would outlive a kill).
in_b=(ip netns exec "$NK_GW_NETNS")

listed() {  # the hub at its registered port with both devices
  listing=$(ctl LIST)
  grep -qE "^\S.*:$punch_port\)" <<<"$listing" && [ "$(grep -c -- '--> ' <<<"$listing")" -ge 2 ]
}
unlisted() { listing=$(ctl LIST); ! grep -qE ":$punch_port\)" <<<"$listing"; }
plugged_none() { [ "$("$hcdsim" plugged --dir "$hcd_dir")" = none ]; }

start_punch() {  # SCENARIO [simhub switches]
  local scenario=$1
  shift
  punches=$((punches + 1))
  punch_out=$work/punch.$punches.out
  "${in_b[@]}" "$rdvpunch" --server "198.51.100.1:$server_port" --bind 198.51.100.1:0 --id $id --pin $pin --name hub \
    --scenario "$scenario" --serve --devices 2 "$@" >"$punch_out" 2>&1 &
  punch_pid=$!
  pids+=("$punch_pid")
  until_true 20 grep -q '^REGISTERED ' "$punch_out" || fail "rdvpunch did not register"
  punch_port=$(sed -nE 's/^REGISTERED [0-9.]+:([0-9]+)$/\1/p' "$punch_out")
}

start_twui() {  # CA file or empty
  printf '[Settings]\nManualHubs=%s-%s\n[Transport]\nSkyreachHostname=198.51.100.1\nSkyreachPort=%s\n[General]\nSSLCAFile=%s\nAutoFind=0\n' \
    $id $pin "$server_port" "$1" >"$work/cfg.ini"
  "$twui" -n -c "$work/cfg.ini" -l "$work/run.log" >"$work/twui.out" 2>&1 &
  twui_pid=$!
  pids+=("$twui_pid")
}

stop_twui() {
  kill -TERM "$twui_pid"
  until_true 20 bash -c "! kill -0 $twui_pid 2>/dev/null" || fail "twui did not end after TERM"
  wait "$twui_pid"
  local rc=$?
  [ $rc -eq 0 ] || fail "twui exited with $rc"
}

# walk LABEL MODE: listed, the link's own check, USE and STOP USING.
walk() {
  local label=$1 mode=$2 t0 address answer
  t0=$(now)
  until_true 60 listed || fail "$label: hub not listed with two devices; LIST: $listing"
  echo "$label: listed after $(since "$t0") s"
  grep -q "^PUNCHED mode=$mode " "$punch_out" || fail "$label: rdvpunch did not punch in mode $mode"
  if [ "$label" = plain ]; then
    until_true 10 grep -q "Rendezvous link to $id is not encrypted: set /General/SSLCAFile to use TLS" "$work/run.log" ||
      fail "$label: no cleartext warning in the log"
  else
    answer=$(ctl "SERVER INFO,simhub")
    grep -q 'issuer name *: CN=twui test CA' <<<"$answer" || fail "$label: SERVER INFO shows no certificate: $answer"
    grep -q "SKYREACH: $id-$pin" <<<"$answer" || fail "$label: SERVER INFO: $answer"
  fi
  address=$(grep -m1 -- '--> ' <<<"$listing" | sed -E 's/.*\(([^()]*)\)[[:space:]]*$/\1/')
  answer=$(ctl "USE,$address")
  [ "$answer" = OK ] || fail "$label: USE,$address answered: $answer"
  "$hcdsim" wait-plugged 1 --timeout $((30000 * patience)) --dir "$hcd_dir" >/dev/null 2>&1 ||
    fail "$label: $address not plugged into hcdsim"
  answer=$(ctl "STOP USING,$address")
  [ "$answer" = OK ] || fail "$label: STOP USING,$address answered: $answer"
  until_true 30 plugged_none || fail "$label: hcdsim still shows a device"
  echo "$label: USE and STOP USING of $address through hcdsim"
}

"${in_b[@]}" "$rdvserver" --listen 198.51.100.1:0 >"$work/server.out" 2>&1 &
pids+=($!)
until_true 20 grep -q '^LISTENING ' "$work/server.out" || fail "rdvserver did not listen"
server_port=$(sed -nE 's/^LISTENING ([0-9]+)$/\1/p' "$work/server.out")
"$hcdsim" run --dir "$hcd_dir" >"$work/hcdsim.out" 2>&1 &
pids+=($!)
until_true 20 grep -q '^ready' "$work/hcdsim.out" || fail "hcdsim did not get ready"

# The punch orders are mirrored: reply-first leaves the client waiting (mode
# 0) and rdvpunch connecting as ENet's peer (mode 1), probe-first the other way.
start_twui ""
start_punch reply-first
walk plain 1
stop_twui
stop_pid "$punch_pid"

start_twui "$pki/ca.pem"
start_punch reply-first --tls --cert "$pki/server.pem" --key "$pki/server.key"
walk tls 1

requests() { grep -c "^RX 6 .* id=$id " "$work/server.out"; }
t0=$(now)
stop_pid "$punch_pid"
until_true 60 unlisted || fail "the killed hub stayed in LIST"
echo "killed hub left LIST after $(since "$t0") s"

t0=$(now)
start_punch probe-first --tls --cert "$pki/server.pem" --key "$pki/server.key"
walk "tls restarted" 0
echo "restarted hub walked through after $(since "$t0") s"

# Connected, the hub is not asked for again (the lookup walks about every 9 s).
before=$(requests)
sleep 20
[ "$(requests)" = "$before" ] || fail "connect requests for a connected hub: $(requests) after $before"
echo "no connect request for the connected hub over 20 s"
stop_twui
ok=1
echo "PASS"
