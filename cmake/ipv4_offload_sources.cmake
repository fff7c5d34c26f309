# Segmentation and receive merging for TCP, UDP and GRE over IPv4.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp_offload.cpp
    net/ipv4/udp_offload.cpp
    net/ipv4/gre_offload.cpp
)
