# The IPv4 socket family, ICMP, raw IPv4 sockets and the IPv4 level of
# socket options.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/af_inet.cpp
)
