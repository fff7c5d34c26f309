# TCP's extras: MD5 signatures, SYN cookies, the Fast Open server, the
# metrics cache with its netlink family, and /proc/net/tcp.  The cookie
# arithmetic runs in the host tests through its header.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp_md5.cpp
    net/ipv4/syncookies.cpp
    net/ipv4/tcp_fastopen.cpp
    net/ipv4/tcp_metrics.cpp
    net/ipv4/tcp_proc.cpp
    net/ipv4/tcp_pending_tcpextra.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/tcp_syncookie_test.cpp
)
# The "tcp_tcpextra" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcp_tcpextra_ktest.cpp)
