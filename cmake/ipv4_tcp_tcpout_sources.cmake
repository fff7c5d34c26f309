# TCP's sending side: segment transmission, the write-queue walk with
# small-queue throttling, retransmission, loss probes and queue surgery.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp_output.cpp
    net/ipv4/tcp_pending_tcpout.cpp
)
# The "tcp_tcpout" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_tcpout_ktest.cpp)
