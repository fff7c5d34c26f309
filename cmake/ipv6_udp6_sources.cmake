# UDP and UDP-Lite over IPv6: the hashes and the address-overlap rule, the
# checksum helpers, the protocol records, raw and the TCP and UDP offloads.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/udp.cpp
    net/ipv6/ping.cpp
    net/ipv6/udp6_hash.cpp
    net/ipv6/udp6_csum.cpp
    net/ipv6/udp6_offload.cpp
    net/ipv6/tcpv6_offload.cpp
    net/ipv4/udp_common.cpp
)
