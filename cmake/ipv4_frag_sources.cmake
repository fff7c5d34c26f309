# IPv4 fragments: the fragment queue engine, reassembly, fragmentation,
# forwarding, datagram connect and the IPv4 offload callbacks.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/inet_fragment.cpp
    net/ipv4/ip_fragment.cpp
)
