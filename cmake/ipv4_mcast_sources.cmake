# IPv4 multicast: group membership and IGMP, multicast routing, and the
# tunnel helpers with the packet-filter glue.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/igmp.cpp
    net/ipv4/ipmr.cpp
    net/ipv4/ip_tunnel_core.cpp
)

# The "igmp" kernel suite: IGMP v1/v2/v3 on the test Ethernet device.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/igmp_ktest.cpp)
