# IPv4 multicast: group membership and IGMP, multicast routing, and the
# tunnel helpers with the packet-filter glue.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/igmp.cpp
    net/ipv4/ipmr.cpp
    net/ipv4/ip_tunnel_core.cpp
)
