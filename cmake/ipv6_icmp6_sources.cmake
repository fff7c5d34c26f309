# ICMPv6, the kernel's raw IPv6 sockets and the flow-label table.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ip6_flowlabel.cpp
    net/ipv6/icmp.cpp
    net/ipv6/raw.cpp
)
