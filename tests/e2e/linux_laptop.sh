#!/bin/bash
# A Linux laptop with three links, built from network namespaces (needs root):
#   linux_laptop.sh up PREFIX     creates the namespaces PREFIX-laptop, PREFIX-isp1..3, PREFIX-inet
#   linux_laptop.sh down PREFIX   removes them (stop the programs inside first)
#
# The laptop has eth1, eth2 and usb0, each a veth link to its own ISP namespace whose traffic
# is shaped by tbf in both directions (40, 20 and 10 Mbit/s). Each link has its own default
# route with its own metric (100, 200, 300), as NetworkManager sets them. The ISPs route to the
# "internet" namespace, which holds two documentation addresses on its loopback: 198.51.100.1
# for the relay and 203.0.113.10 for an origin server. Nothing is routed anywhere else, so no
# packet can leave these namespaces.
set -euo pipefail
cmd=${1:-}
p=${2:-}
if [ -z "$p" ] || { [ "$cmd" != up ] && [ "$cmd" != down ]; }; then
  echo "usage: $0 up|down PREFIX" >&2
  exit 2
fi
laptop=$p-laptop
inet=$p-inet
links=(eth1 eth2 usb0)
rates=(40 20 10)      # Mbit/s
metrics=(100 200 300)
relay_ip=198.51.100.1
origin_ip=203.0.113.10

if [ "$cmd" = down ]; then
  for ns in "$laptop" "$p-isp1" "$p-isp2" "$p-isp3" "$inet"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  exit 0
fi

# On a failure half-way, nothing is left behind.
trap '"$0" down "$p"' ERR

# Every TCP segment a frame of its own, as on a real link: veth would pass segmentation-
# offloaded packets of up to 64 KiB whole and count one header for each, so its counters
# would not say what a link carries.
segments() {  # namespace interface
  ip -n "$1" link set dev "$2" gso_max_segs 1
}

shape() {  # namespace interface rate: tbf on the interface's egress
  # A burst below the 64 KiB GSO segment would drop everything.
  tc -n "$1" qdisc add dev "$2" root tbf rate "$3mbit" burst 256kb latency 50ms
}

ip netns add "$laptop"
ip netns add "$inet"
ip -n "$laptop" link set lo up
ip -n "$inet" link set lo up
ip -n "$inet" addr add "$relay_ip/32" dev lo
ip -n "$inet" addr add "$origin_ip/32" dev lo
for i in 0 1 2; do
  n=$((i + 1))
  isp=$p-isp$n
  dev=${links[$i]}
  ip netns add "$isp"
  ip -n "$isp" link set lo up
  ip netns exec "$isp" sysctl -qw net.ipv4.ip_forward=1
  # laptop <-> ISP: 10.31.n.0/24, the ISP's end is the laptop's gateway.
  ip link add "$dev" netns "$laptop" type veth peer name lan netns "$isp"
  ip -n "$laptop" addr add "10.31.$n.2/24" dev "$dev"
  ip -n "$isp" addr add "10.31.$n.1/24" dev lan
  segments "$laptop" "$dev"
  segments "$isp" lan
  ip -n "$laptop" link set "$dev" up
  ip -n "$isp" link set lan up
  shape "$laptop" "$dev" "${rates[$i]}"
  shape "$isp" lan "${rates[$i]}"
  # ISP <-> internet: 10.32.n.0/30.
  ip link add wan netns "$isp" type veth peer name "isp$n" netns "$inet"
  ip -n "$isp" addr add "10.32.$n.1/30" dev wan
  ip -n "$inet" addr add "10.32.$n.2/30" dev "isp$n"
  segments "$isp" wan
  segments "$inet" "isp$n"
  ip -n "$isp" link set wan up
  ip -n "$inet" link set "isp$n" up
  ip -n "$isp" route add default via "10.32.$n.2"
  ip -n "$inet" route add "10.31.$n.0/24" via "10.32.$n.1"
  # Added, never replaced: the metric is part of a route's identity.
  ip -n "$laptop" route add default via "10.31.$n.1" dev "$dev" metric "${metrics[$i]}"
done
