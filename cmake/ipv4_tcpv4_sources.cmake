# TCP over IPv4: the protocol handler, active and passive open with the
# request mini-sockets, TIME-WAIT verdicts, control segments and the
# timers.  The stand-ins of tcp_pending_tcpv4.cpp answer for the parts of
# TCP other files bring.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp_ipv4.cpp
    net/ipv4/tcp_minisocks.cpp
    net/ipv4/tcp_timer.cpp
    net/ipv4/tcp_control.cpp
    net/ipv4/tcp_pending_tcpv4.cpp
)
# The "tcp_tcpv4" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_tcpv4_ktest.cpp)
