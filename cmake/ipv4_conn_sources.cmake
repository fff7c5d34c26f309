# Connection sockets over IPv4: the lookup tables (established, listening,
# bind), TIME-WAIT socks with their death row, and the connection-socket
# base (port binding, listen, accept, the SYN table).
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/inet_hashtables.cpp
    net/ipv4/inet_timewait_sock.cpp
    net/ipv4/inet_connection_sock.cpp
)
# The "conn" suite, through a test protocol with its own tables.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv4/conn_ktest.cpp
)
