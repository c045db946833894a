# The start-up shared by the end-to-end scripts that run the real programs:
# a private folder for the client's socket, state, settings and logs; hcdsim,
# simhub and twui -n started there; every process the script started ended by
# its pid when it exits. Source it with TWUI, HCDSIM and SIMHUB set.
# The waits here are generous (30 s for a start, 60 s for a request or a
# stop) and fail with a message; give a script that uses them a ctest time-out
# well above its waits added up (300 s), so that a slow run under a sanitizer
# on a loaded machine is not cut off before it could say what it waited for.
set -u
T=$(mktemp -d)
export TWUI_RUNTIME_DIR="$T" TWUI_STATE_DIR="$T" HOME="$T" XDG_CONFIG_HOME="$T/.config"
unset DISPLAY WAYLAND_DISPLAY TWUI_HCD_MODE TWUI_HCD_DIR
cd "$T" || exit 1
e2e_pids=

# started PID: ends it with the script (the last started first).
started() { e2e_pids="$1 $e2e_pids"; }
# ended PID: the script has waited for it; never signal that pid again.
ended() {
  rest=
  for p in $e2e_pids; do [ "$p" = "$1" ] || rest="$rest $p"; done
  e2e_pids=$rest
}
e2e_cleanup() {
  for p in $e2e_pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  cd / && rm -rf "$T"
}
trap e2e_cleanup EXIT

# settings FILE: writes the settings text read from stdin to FILE with
# "/General/AutoFind" = 0 added unless the text sets AutoFind itself, so that
# the client reaches no network but the hubs the test names. Only a test about
# discovery turns it on. Twin of tw::test::testSettings (process_env.h).
settings() {
  awk '
    { line[NR] = $0 }
    /^[ \t]*AutoFind[ \t]*=/ { has = 1 }
    END {
      for (i = 1; i <= NR; i++) {
        print line[i]
        if (!has && !done && line[i] ~ /^[ \t]*\[General\][ \t]*$/) { print "AutoFind=0"; done = 1 }
      }
      if (!has && !done) { print "[General]"; print "AutoFind=0" }
    }' >"$1"
}
# The per-user settings, for a client started without -c.
mkdir -p "$T/.config/twui" && settings "$T/.config/twui/twui.ini" </dev/null

# fail TEXT: the reason and the end of the client's log ($LOG), then exit 1.
LOG="$T/run.log"
fail() {
  echo "FAIL: $*" >&2
  [ -f "$LOG" ] && tail -n 30 "$LOG" >&2
  exit 1
}

# waitfor TENTHS COMMAND...: retries the command until it succeeds. A wait
# for what should happen gets 300 or more: it ends as soon as the command
# succeeds, and a loaded two-core machine under a sanitizer is slow.
waitfor() {
  n=$1
  shift
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt "$n" ] && return 1
    sleep 0.1
  done
}

# start_hcdsim: the simulated host controller in $T/twhcd.
# A program's output file is removed before it starts again: the redirection
# truncates it only once the new process runs, and a wait in between would
# read the previous run's lines.
start_hcdsim() {
  rm -f "$T/hcd.out"
  "$HCDSIM" run --dir "$T/twhcd" >"$T/hcd.out" 2>&1 &
  hcd=$!
  started $hcd
  waitfor 300 grep -q ready "$T/hcd.out" || fail "hcdsim did not start"
}
plugged() { "$HCDSIM" plugged --dir "$T/twhcd"; }
unplugged() { case $(plugged) in "" | none) return 0 ;; esac; return 1; }

# start_simhub NAME ARGS...: simhub with ARGS on a free port, its output in
# $T/NAME.out; sets hub (its pid) and port.
start_simhub() {
  name=$1
  shift
  rm -f "$T/$name.out"
  "$SIMHUB" "$@" >"$T/$name.out" 2>&1 &
  hub=$!
  started $hub
  waitfor 300 grep -q '^LISTENING ' "$T/$name.out" || fail "simhub $name did not start"
  port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$T/$name.out" | head -n 1)
}

# start_service CONFIG: twui -n with that settings file, logging to $LOG;
# sets svc (its pid) once the control socket is there.
start_service() {
  "$TWUI" -n -c "$1" -l "$LOG" >"$T/svc.out" 2>&1 &
  svc=$!
  started $svc
  waitfor 300 test -S "$T/twclient" || fail "no control socket"
}

# stop PID: TERM, and waits for it.
stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  ended "$1"
}

# stop_service: TERM, and the exit code in $code.
stop_service() {
  kill -TERM "$svc"
  # A service that does not end fails here with its log, not as a silent
  # time-out of the whole test.
  waitfor 600 eval '! kill -0 "$svc"' || fail "the service did not end within 60 s of SIGTERM"
  wait "$svc"
  code=$?
  ended $svc
  svc=
}

# t REQUEST: runs twui -t, leaving the output in $out and the exit code in $rc
# (124 when it got no answer within 60 s).
t() {
  out=$(timeout 60 "$TWUI" -t "$1")
  rc=$?
}

# pick ADDRESS: the LIST address (in $out) of the device with that server
# address: "hostname.address", or one number without a hostname.
pick() {
  printf '%s\n' "$out" | sed -n 's/^ *.--> [^(]*(\([^)]*\)).*/\1/p' | while read -r a; do
    case $a in
      *.*) [ "${a##*.}" = "$1" ] && echo "$a" ;;
      *) [ $((a % 4294967296)) -eq "$1" ] && echo "$a" ;;
    esac
  done
}
