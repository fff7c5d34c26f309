# IPv6 sockets' common half: the level-41 socket options, the datagram
# helpers (connect, control messages, error queue, path-MTU notices) and
# the connection-socket helpers with their hash lookups.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ipv6_sockglue.cpp
    net/ipv6/datagram.cpp
    net/ipv6/inet6_connection_sock.cpp
    net/ipv6/inet6_hashtables.cpp
)
# The "sockopt6" kernel suite (in the ktest=all boots): options, control
# messages, the error queue and path-MTU notices on kernel raw sockets.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/sockopt6_ktest.cpp
)
