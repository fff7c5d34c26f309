# The user-facing TCP calls live in net/ipv4/tcp.cpp (listed with TCP's
# core); here the stand-ins for services other TCP areas provide, and the
# "tcp_tcpsock" kernel suite.
list(APPEND TOVIX_KERNEL_SOURCES net/ipv4/tcp_pending_tcpsock.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_tcpsock_ktest.cpp)
