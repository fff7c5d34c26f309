# iproute2's ip on IPv6 over routing netlink: the ten default address
# labels in table order, netconf for lo, "all" and "default" (and a
# change of forwarding seen there), an empty multicast routing table, and
# lo's ::1 as a host-scope address with infinite lifetimes.
. /real/lib.sh
ip=/bin/ip
$ip link set lo up

out=$($ip -6 addrlabel 2>&1)
check "ip -6 addrlabel exits 0" "0" "$?"
check "ip -6 addrlabel: ten labels" "10" "$(echo "$out" | grep -c '^prefix .* label [0-9]* *$')"
check "ip -6 addrlabel: in table order" \
    "::1/128:0 ::/96:3 ::ffff:0.0.0.0/96:4 2001::/32:6 2001:10::/28:7 3ffe::/16:12 2002::/16:2 fec0::/10:11 fc00::/7:5 ::/0:1" \
    "$(echo "$out" | awk '{printf "%s%s:%s", sep, $2, $4; sep = " "}')"

out=$($ip -6 netconf 2>&1)
check "ip -6 netconf exits 0" "0" "$?"
for who in lo all default; do
    check "ip -6 netconf: $who" "1" \
        "$(echo "$out" | grep -c "^inet6 $who forwarding off mc_forwarding off proxy_neigh off *$")"
done
echo 1 > /proc/sys/net/ipv6/conf/lo/forwarding
check "ip -6 netconf dev lo: forwarding on" "yes" \
    "$($ip -6 netconf show dev lo | grep -q '^inet6 lo forwarding on ' && echo yes || echo no)"
echo 0 > /proc/sys/net/ipv6/conf/lo/forwarding

out=$($ip -6 mroute 2>&1)
check "ip -6 mroute exits 0" "0" "$?"
check "ip -6 mroute: empty" "" "$out"

out=$($ip -6 addr show dev lo 2>&1)
check "ip -6 addr show dev lo exits 0" "0" "$?"
check "ip -6 addr: ::1/128 scope host" "1" "$(echo "$out" | grep -c '^    inet6 ::1/128 scope host *$')"
check "ip -6 addr: forever" "1" "$(echo "$out" | grep -c 'valid_lft forever preferred_lft forever')"
$ip link set lo down
finish
