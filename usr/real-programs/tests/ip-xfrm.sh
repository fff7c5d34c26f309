# iproute2's ip xfrm speaks the IPsec key-manager netlink protocol, which
# no kernel socket serves here: it fails at its socket with a message of
# its own, and the kernel logs nothing about it.
. /real/lib.sh
ip=/bin/ip
before=$(dmesg | wc -l)
out=$($ip xfrm state 2>&1)
rc=$?
check "ip xfrm state exits non-zero" "yes" "$([ "$rc" -ne 0 ] && echo yes || echo no)"
check "ip xfrm state: one message" "1" "$(echo "$out" | grep -c .)"
check "kernel log: nothing new" "" "$(dmesg | tail -n +$((before + 1)))"
finish
