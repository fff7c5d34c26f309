# TCP over IPv6: the protocol record and its tables, receive and active
# open, passive open, control replies and signatures, SYN cookies and
# /proc/net/tcp6.
set(TOVIX_TCP6_SOURCES
    net/ipv6/syncookies.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/tcp_ipv6.h tovix/netns_ipv6_tcp.h)
