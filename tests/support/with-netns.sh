#!/usr/bin/env bash
# with-netns.sh [--no-gateway] [--ipv6] [--nat] [gateway options] -- command...
# Runs a command in a network namespace of its own ("nkh-<pid>") that reaches a
# second one ("nkg-<pid>") over two veth pairs:
#   nkh0 192.0.2.1/24    <-> nkg0 192.0.2.2/24
#   nkh1 198.51.100.1/24 <-> nkg1 198.51.100.2/24
# The fake gateway ($NK_FAKE_GATEWAY) starts in the second namespace with the
# given options, unless --no-gateway. --ipv6 adds fd00:0:0:1::1/64 on nkh0 and
# fd00:0:0:1::2/64 on nkg0 (NK_IPV6=1 when they were accepted, else
# NK_IPV6_ERROR says why). The command sees NK_HOST_NETNS, NK_GW_NETNS and
# NK_GW_PID, so it can start programs in the second namespace or replace the
# gateway between its cases. Namespaces left by runs whose process is gone
# are removed first. Needs root; without it (or when namespaces are refused)
# it prints "SKIP: <reason>" and exits 77.
#
# --nat puts a router namespace ("nkr-<pid>", $NK_ROUTER_NETNS) between the
# two, which forwards and masquerades (nftables) what leaves toward the second:
#   nkh0 192.0.2.1/24 <-> nkr0 192.0.2.2/24   (the first's default route)
#   nkr1 198.51.100.2/24 <-> nkg1 198.51.100.1/24
# Without nft it prints "SKIP: <reason>" and exits 77.
set -u

gw_args=()
with_gateway=1
with_ipv6=0
with_nat=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --no-gateway) with_gateway=0 ;;
    --ipv6) with_ipv6=1 ;;
    --nat) with_nat=1 ;;
    *) gw_args+=("$1") ;;
  esac
  shift
done
if [ "${1:-}" != "--" ] || [ $# -lt 2 ]; then
  echo "usage: with-netns.sh [--no-gateway] [--ipv6] [--nat] [gateway options] -- command..." >&2
  exit 2
fi
shift

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: network namespaces need root"; exit 77; fi
if ! command -v ip >/dev/null 2>&1; then echo "SKIP: ip (iproute2) is not installed"; exit 77; fi
if [ "$with_nat" = 1 ] && ! command -v nft >/dev/null 2>&1; then
  echo "SKIP: nft (nftables) is not installed; the NAT layout needs it"
  exit 77
fi
gateway=${NK_FAKE_GATEWAY:-}
if [ "$with_gateway" = 1 ] && { [ -z "$gateway" ] || [ ! -x "$gateway" ]; }; then
  echo "with-netns.sh: NK_FAKE_GATEWAY does not name the fake gateway program" >&2
  exit 2
fi

# Namespaces of earlier runs that were killed before their clean-up.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^nk[hgr]-[0-9]+$'); do
  owner=${ns#nk?-}
  if ! kill -0 "$owner" 2>/dev/null; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
done

host_ns="nkh-$$"
gw_ns="nkg-$$"
router_ns="nkr-$$"
gw_pid=""
work=$(mktemp -d)

stop_pids() {  # every process still in namespace $1, by pid
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do kill "$pid" 2>/dev/null; done
}

cleanup() {
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null; wait "$gw_pid" 2>/dev/null; fi
  for ns in "$gw_ns" "$host_ns" "$router_ns"; do stop_pids "$ns"; done
  for ns in "$gw_ns" "$host_ns" "$router_ns"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

namespaces=("$host_ns" "$gw_ns")
[ "$with_nat" = 1 ] && namespaces+=("$router_ns")
for ns in "${namespaces[@]}"; do
  if ! err=$(ip netns add "$ns" 2>&1); then
    echo "SKIP: ip netns add refused: $err"
    exit 77
  fi
  ip -n "$ns" link set lo up
done

# veth_pair NS1 DEV1 ADDR1 NS2 DEV2 ADDR2: a veth pair between two namespaces, made
# inside them, so parallel runs never meet.
veth_pair() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4" &&
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$4" addr add "$6" dev "$5" &&
  ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up
}

set -e
if [ "$with_nat" = 1 ]; then
  veth_pair "$host_ns" nkh0 192.0.2.1/24 "$router_ns" nkr0 192.0.2.2/24
  veth_pair "$router_ns" nkr1 198.51.100.2/24 "$gw_ns" nkg1 198.51.100.1/24
  ip -n "$host_ns" route add default via 192.0.2.2
  ip netns exec "$router_ns" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$router_ns" nft -f - <<'NFT'
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "nkr1" masquerade
  }
}
NFT
  export NK_ROUTER_NETNS="$router_ns"
else
  veth_pair "$host_ns" nkh0 192.0.2.1/24 "$gw_ns" nkg0 192.0.2.2/24
  veth_pair "$host_ns" nkh1 198.51.100.1/24 "$gw_ns" nkg1 198.51.100.2/24
fi
set +e

if [ "$with_ipv6" = 1 ]; then
  if [ "$with_nat" = 1 ]; then
    echo "with-netns.sh: --ipv6 and --nat do not go together" >&2
    exit 2
  fi
  if err=$( { ip -n "$host_ns" addr add fd00:0:0:1::1/64 dev nkh0 nodad &&
              ip -n "$gw_ns" addr add fd00:0:0:1::2/64 dev nkg0 nodad; } 2>&1); then
    export NK_IPV6=1
  else
    export NK_IPV6_ERROR="IPv6 addresses refused: $err"
  fi
fi

export NK_GW_NETNS="$gw_ns" NK_HOST_NETNS="$host_ns"
if [ "$with_gateway" = 0 ]; then
  ip netns exec "$host_ns" "$@"
  exit $?
fi

# It lives as long as the command may (ctest's timeout), unless told otherwise.
ip netns exec "$gw_ns" "$gateway" --max-seconds 600 "${gw_args[@]}" >"$work/gateway.out" &
gw_pid=$!
for _ in $(seq 1 200); do
  grep -q READY "$work/gateway.out" 2>/dev/null && break
  if ! kill -0 "$gw_pid" 2>/dev/null; then
    echo "with-netns.sh: the fake gateway ended before it was ready" >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q READY "$work/gateway.out"; then
  echo "with-netns.sh: the fake gateway did not get ready" >&2
  exit 1
fi

export NK_GW_PID="$gw_pid"
ip netns exec "$host_ns" "$@"
exit $?
