# IPv4 receive, local delivery, output, corked datagrams, header options
# and the protocol-number tables.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/protocol.cpp
    net/ipv4/ip_input.cpp
    net/ipv4/ip_output.cpp
    net/ipv4/ip_options.cpp
)
# The options parser and its builders run on the host against stand-ins
# for the routing, ICMP and address lookups they call.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/ip_options_test.cpp
    tests/host/ip_options_host.cpp
)
# The "ipcore" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/ipcore_ktest.cpp)
