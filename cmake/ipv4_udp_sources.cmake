# UDP and UDP-Lite over IPv4: tables, send and receive paths, options,
# ICMP errors and the /proc/net listings.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/udp.cpp
    net/ipv4/udplite.cpp
)
