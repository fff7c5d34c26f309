# busybox ip over the routing netlink protocol: ip link and ip addr list
# lo (down, no queueing, the loopback address); ip link set takes its
# flags through an IPv4 datagram socket and brings lo up and down again;
# ip link add of a kind nobody registered is refused.
. /real/lib.sh
# busybox's applet: iproute2's ip is /bin/ip (iproute2-ipv6.sh).
ip() { /sbin/ip "$@"; }

out=$(ip link 2>&1)
check "ip link exits 0" "0" "$?"
check "ip link: lo down" "yes" \
    "$(echo "$out" | grep -q '^1: lo: <LOOPBACK> mtu 65536 qdisc noop' && echo yes || echo no)"
check "ip link: loopback address" "yes" \
    "$(echo "$out" | grep -q 'link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00' && echo yes || echo no)"
check "ip link: one link" "1" "$(echo "$out" | grep -c '^[0-9]*: ')"

out=$(ip addr 2>&1)
check "ip addr exits 0" "0" "$?"
check "ip addr: lo" "yes" \
    "$(echo "$out" | grep -q '^1: lo: <LOOPBACK> mtu 65536 qdisc noop' && echo yes || echo no)"
check "ip addr: loopback address" "yes" \
    "$(echo "$out" | grep -q 'link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00' && echo yes || echo no)"
check "ip addr: no inet line" "0" "$(echo "$out" | grep -c 'inet')"

# This busybox's ip prints no counters (it has no -s); the link messages
# carry them all the same, and /proc/net/dev shows them (net-devices.sh).

out=$(ip link set lo up 2>&1)
check "ip link set lo up exits 0" "0" "$?"
check "ip link set lo up says nothing" "" "$out"
check "lo up" "yes" \
    "$(ip link | grep -q '^1: lo: <LOOPBACK,UP' && echo yes || echo no)"
ip link set lo down
check "ip link set lo down exits 0" "0" "$?"
check "lo down again" "yes" \
    "$(ip link | grep -q '^1: lo: <LOOPBACK> mtu' && echo yes || echo no)"

out=$(ip link add x0 type dummy 2>&1)
status=$?
check "ip link add x0 type dummy fails" "yes" "$([ $status -ne 0 ] && echo yes || echo no)"
check "ip link add says why" "yes" \
    "$(echo "$out" | grep -q 'RTNETLINK answers: Operation not supported' && echo yes || echo no)"
check "no x0" "0" "$(ip link | grep -c 'x0')"
finish
