# The IPv4 socket family, ICMP, raw IPv4 sockets and the IPv4 level of
# socket options.
#
# These call into the whole IPv4 layer and it into them (ICMP errors, raw
# input, the error queue): they are in the image by default;
# -DTOVIX_IPV4_INET_IN_IMAGE=OFF leaves them, and the tests that need
# them, out.
set(TOVIX_IPV4_INET_SOURCES
    net/ipv4/af_inet.cpp
    net/ipv4/icmp.cpp
    net/ipv4/raw.cpp
    net/ipv4/ip_sockglue.cpp
)
option(TOVIX_IPV4_INET_IN_IMAGE "Build the IPv4 family, ICMP and raw sockets into the image" ON)
if(TOVIX_IPV4_INET_IN_IMAGE)
    list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_IPV4_INET_SOURCES})
endif()
