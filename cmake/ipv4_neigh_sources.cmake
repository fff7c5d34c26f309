# Neighbour tables (the protocol-neutral engine, its parameters and proxy
# entries) and ARP, IPv4's instance of it.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/neighbour.cpp
    net/ipv4/arp.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/neighbour.h tovix/arp.h uapi/tovix/if_arp.h)
# The "neigh" suite: the engine through a private table on the test
# Ethernet device, ARP's frames and the Ethernet header cache.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/neigh_ktest.cpp)
