# The IPv4 socket family, ICMP, raw IPv4 sockets and the IPv4 level of
# socket options.
#
# These call into the whole IPv4 layer (output, options, routes, tables,
# addresses, ARP, reassembly, multicast).  Until all of it links in this
# tree they stay out of the image; -DTOVIX_IPV4_INET_IN_IMAGE=ON builds
# them in, and with them the tests that need them.
set(TOVIX_IPV4_INET_SOURCES
    net/ipv4/af_inet.cpp
    net/ipv4/icmp.cpp
    net/ipv4/raw.cpp
    net/ipv4/ip_sockglue.cpp
)
option(TOVIX_IPV4_INET_IN_IMAGE "Build the IPv4 family, ICMP and raw sockets into the image" OFF)
if(TOVIX_IPV4_INET_IN_IMAGE)
    list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_IPV4_INET_SOURCES})
endif()
