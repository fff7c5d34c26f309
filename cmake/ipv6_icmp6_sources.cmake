# ICMPv6, the kernel's raw IPv6 sockets and the flow-label table.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ip6_flowlabel.cpp
    net/ipv6/icmp.cpp
    net/ipv6/raw.cpp
)
# The "icmp6" suite: error eligibility, the quote, the rate limit per
# prefix, flow-label leases (on the two-device IPv6 fixture).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/icmp_ktest.cpp
)
