# Neighbour-discovery messages: the option parser and the sending of
# solicitations, advertisements and redirects through each namespace's
# control socket, and their receive side with router advertisements.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ndisc_send.cpp
    net/ipv6/ndisc_rcv.cpp
)
