# IPv6 extension headers, corked datagrams and fragmentation, reassembly
# and the IPv6 offload callbacks.  The options parser and the header walks
# run on the host too (ipv6_exthdr_host_tests).
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/exthdrs_core.cpp
    net/ipv6/exthdrs.cpp
    net/ipv6/reassembly.cpp
    net/ipv6/ip6_output_frag.cpp
    net/ipv6/ip6_offload.cpp
)
# The "frag6" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/frag_ktest.cpp)
list(APPEND TOVIX_CHECKED_HEADERS tovix/ipv6_exthdr.h tovix/ipv6_frag.h tovix/netns_ipv6_frags.h)
