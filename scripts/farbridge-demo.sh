#!/usr/bin/env bash
# Shows farbridge's whole flow without an account: a working directory with
# the fake node, a fake web service (HTTPS with a test CA) and a fake status
# server on loopback, then farbridge on your display.
#   scripts/farbridge-demo.sh            (uses build/; BUILD_DIR=build-asan to change)
# In the window: accept the agreement, press "同步设备" (3 devices, 2 of them
# come online), select one, press "启动远控" and watch its log, press
# "停止远控", close the window. Everything started here is stopped afterwards.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
farbridge=$build/farbridge/farbridge
fake_node=$build/tools/fake_node/fake_node
status_server=$build/tools/fake_status_server/fake_status_server
websvc=$root/tools/fake_websvc
for f in "$farbridge" "$fake_node" "$status_server"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --preset default && cmake --build build)" >&2; exit 1; }
done
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "no display: run this on a desktop" >&2; exit 1; }

work=$(mktemp -d /tmp/farbridge-demo.XXXXXX)
peers=()
stop_peers() {
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peers[@]}"; do wait "$pid" 2>/dev/null || true; done
  peers=()
}
trap stop_peers EXIT
cd "$work"

echo "Working directory: $work"
cp "$fake_node" MeshlaneNode.exe
cp "$fake_node" fbdemo-client
printf '1' > user.policy
cat > 用户许可协议.txt <<'TEXT'
farbridge 演示用户许可协议

这是演示用的协议文本。点击“同意并继续”进入主窗口；
关闭本窗口或按 Esc 则退出程序。

1. 本演示只连接本机上的模拟服务，不会访问网络。
2. 演示结束后，所有模拟进程都会被停止。
TEXT
mkdir peers
uuids=(D0000000000000000000000000000001 D0000000000000000000000000000002 D0000000000000000000000000000003)
cat > peers/devices.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ptdev version="1.0" describe="passthrough device config">
<device><name>车间网关</name><srvr>r05.relay.farbridge.invalid</srvr><uuid>${uuids[0]}</uuid><desc>一号车间 PLC</desc></device>
<device><name>串口设备</name><srvr>r09.relay.farbridge.invalid</srvr><uuid>${uuids[1]}</uuid><desc>仓库温控</desc></device>
<device><name>USB 加密狗</name><srvr>r19.relay.farbridge.invalid</srvr><uuid>${uuids[2]}</uuid><desc>离线的设备</desc></device>
</ptdev>
XML
cp peers/devices.xml devices.xml

"$websvc/make-test-certs.sh" "$work/peers/certs" >/dev/null

# Each peer prints "LISTENING <port>" first; its port goes to peer_port.
# (Not run in a subshell: the pid must reach this shell's list.)
peer_port=""
start_peer() {
  local out=$1; shift
  "$@" >"$out" 2>"$out.err" &
  peers+=($!)
  for _ in $(seq 150); do
    if grep -q '^LISTENING ' "$out" 2>/dev/null; then
      peer_port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$out" | head -1)
      return 0
    fi
    sleep 0.1
  done
  echo "peer did not start: $*" >&2
  cat "$out.err" >&2
  return 1
}
start_peer peers/websvc.out python3 "$websvc/fake_websvc.py" --port 0 \
  --cert peers/certs/server.pem --key peers/certs/server.key \
  --account demo1:DEMOKEY1:DEMOSECRET1 --devices peers/devices.xml
web_port=$peer_port
start_peer peers/status.out "$status_server" --port 0 --account demo1:DEMOKEY1:DEMOSECRET1 \
  --report "${uuids[0]}=192.168.10.20" --report "${uuids[1]}=192.168.10.21"
status_port=$peer_port

cat > user.param <<PARAM
appId=demo1
appKey=DEMOKEY1
appSecret=DEMOSECRET1
localCom=
relaySrvrAddr=127.0.0.1
relaySrvrPort=7077
pingSrvrAddr=127.0.0.1
pingSrvrPort=$status_port
webSrvrAddr=127.0.0.1
webSrvrPort=$web_port
PARAM
chmod 600 user.param

export FARBRIDGE_CA_FILE=$work/peers/certs/ca.pem
export FARBRIDGE_CLIENT_PROGRAM=$work/fbdemo-client
echo "Web service on 127.0.0.1:$web_port, status server on 127.0.0.1:$status_port"
echo "Starting farbridge; close its window to end the demo."
rc=0
"$farbridge" || rc=$?
stop_peers
echo "farbridge ended with $rc. The demo's files are in $work"
echo "(fake_node.log: how the node was started; mnd.xml: its configuration)"
