# Neighbour-discovery messages: the option parser and the sending of
# solicitations, advertisements and redirects through each namespace's
# control socket, and their receive side with router advertisements.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ndisc_send.cpp
    net/ipv6/ndisc_rcv.cpp
)
# The "ndisc" suite (in ktest=all and its four-CPU boot; alone: ktest=ndisc).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/ndisc_ktest.cpp
)
