# Neighbour tables (the protocol-neutral engine, its parameters and proxy
# entries) and ARP, IPv4's instance of it.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/neighbour.cpp
    net/ipv4/arp.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/neighbour.h tovix/arp.h uapi/tovix/if_arp.h)
