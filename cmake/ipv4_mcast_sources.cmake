# IPv4 multicast: group membership and IGMP, multicast routing, and the
# tunnel helpers with the packet-filter glue.
#
# These call into the IPv4 core (addresses, routes, output, ARP's group
# mapping, raw sockets).  Until that core links in this tree they stay out
# of the image; -DTOVIX_IPV4_MCAST_IN_IMAGE=ON builds them in.
set(TOVIX_IPV4_MCAST_SOURCES
    net/ipv4/igmp.cpp
    net/ipv4/ipmr.cpp
    net/ipv4/ip_tunnel_core.cpp
)
option(TOVIX_IPV4_MCAST_IN_IMAGE "Build IPv4 multicast into the image" OFF)
if(TOVIX_IPV4_MCAST_IN_IMAGE)
    list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_IPV4_MCAST_SOURCES})
endif()

# The "igmp" kernel suite: IGMP v1/v2/v3 on the test Ethernet device.
if(TOVIX_IPV4_MCAST_IN_IMAGE)
    list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/igmp_ktest.cpp)
endif()
