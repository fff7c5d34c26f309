# TCP over IPv6: the protocol record and its tables, receive and active
# open, passive open, control replies and signatures, SYN cookies and
# /proc/net/tcp6.
set(TOVIX_TCP6_SOURCES
    net/ipv6/tcp_ipv6.cpp
    net/ipv6/tcp_ipv6_passive.cpp
    net/ipv6/tcp_ipv6_reply.cpp
    net/ipv6/syncookies.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_TCP6_SOURCES})
list(APPEND TOVIX_CHECKED_HEADERS tovix/tcp_ipv6.h tovix/netns_ipv6_tcp.h)
# The "tcp6" kernel suite: TCP over IPv6 with hand-made segments from a
# peer on a test Ethernet device (in the ktest=all boots, the four-CPU one
# included; alone: ktest=tcp6).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/tcp6_ktest.cpp)
