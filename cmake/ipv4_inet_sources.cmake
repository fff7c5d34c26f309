# The IPv4 socket family, ICMP, raw IPv4 sockets and the IPv4 level of
# socket options.  They call into the whole IPv4 layer and it into them
# (ICMP errors, raw input, the error queue).
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/af_inet.cpp
    net/ipv4/icmp.cpp
    net/ipv4/raw.cpp
    net/ipv4/ip_sockglue.cpp
)
