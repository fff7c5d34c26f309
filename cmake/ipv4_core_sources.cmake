# IPv4 receive, local delivery, output, corked datagrams, header options
# and the protocol-number tables.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/protocol.cpp
    net/ipv4/ip_input.cpp
    net/ipv4/ip_output.cpp
)
