# Ping sockets: ICMP echo over IPv4 for members of the ping group range,
# their identifier table and /proc/net/icmp.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/ping.cpp
)
