# IPv4 fragments: the fragment queue engine, reassembly, fragmentation,
# forwarding, datagram connect and the IPv4 offload callbacks.  How the
# fragments' ECN codepoints combine is portable and tested on the host.
list(APPEND TOVIX_PORTABLE_SOURCES
    net/ipv4/ip_frag_ecn.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/inet_fragment.cpp
    net/ipv4/ip_fragment.cpp
    net/ipv4/ip_fragment_out.cpp
    net/ipv4/ip_forward.cpp
    net/ipv4/datagram.cpp
    net/ipv4/ip_offload.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/ip_frag_ecn_test.cpp
)
# The "ipfrag" suite: reassembly and fragmentation on crafted fragments.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv4/frag_ktest.cpp
)
