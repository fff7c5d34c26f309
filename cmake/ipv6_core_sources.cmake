# The IPv6 core: the family and its start-up, receive, transmit and
# forwarding, the output core, address classification and the address
# notifier, the next-header tables and the core net.ipv6 settings.  The
# classification and the fragment-header walk are portable.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/af_inet6.cpp
    net/ipv6/addr_type.cpp
    net/ipv6/addrconf_core.cpp
    net/ipv6/ip6_input.cpp
    net/ipv6/ip6_output.cpp
    net/ipv6/ipv6_wire.cpp
    net/ipv6/output_core.cpp
    net/ipv6/protocol.cpp
    net/ipv6/sysctl_net_ipv6.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS
    uapi/tovix/icmpv6.h
    uapi/tovix/ipv6_route.h
    tovix/ipv6.h
    tovix/ipv6_wire.h
    tovix/ipv6_protocol.h
    tovix/netns_ipv6_core.h
)
# The "ip6fwd" kernel suite (boots in cmake/ipv6_core_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/forward_ktest.cpp)
