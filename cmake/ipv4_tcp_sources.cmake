# TCP: the control block and its set-up, option parsing with the timestamp
# checks, the congestion-control registry with Reno and CUBIC, the RTT
# estimator, segment transmission and control segments, incoming segments,
# the SACK scoreboard and loss recovery, the socket calls, TCP over IPv4
# with passive open, TIME-WAIT and the timers, and the extras: MD5
# signatures, SYN cookies, Fast Open, the metrics cache with its netlink
# family and /proc/net/tcp.  The option parser, CUBIC's arithmetic, the
# estimator and the cookie arithmetic run in the host tests, which compile
# these files (or their headers) themselves.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp.cpp
    net/ipv4/tcp_options.cpp
    net/ipv4/tcp_cong.cpp
    net/ipv4/tcp_cubic.cpp
    net/ipv4/tcp_rtt.cpp
    net/ipv4/tcp_input.cpp
    net/ipv4/tcp_output.cpp
    net/ipv4/tcp_control.cpp
    net/ipv4/tcp_sack.cpp
    net/ipv4/tcp_recovery.cpp
    net/ipv4/tcp_ipv4.cpp
    net/ipv4/tcp_minisocks.cpp
    net/ipv4/tcp_timer.cpp
    net/ipv4/tcp_md5.cpp
    net/ipv4/syncookies.cpp
    net/ipv4/tcp_fastopen.cpp
    net/ipv4/tcp_metrics.cpp
    net/ipv4/tcp_proc.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/tcp_options_test.cpp
    tests/host/tcp_cubic_test.cpp
    tests/host/tcp_rtt_test.cpp
    tests/host/tcp_syncookie_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/tcp.h uapi/tovix/tcp.h)
# The kernel suites: "tcpcore", and one per area of TCP.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv4/tcpcore_ktest.cpp
    tests/kernel/ipv4/tcp_tcpout_ktest.cpp
    tests/kernel/ipv4/tcp_tcpin_ktest.cpp
    tests/kernel/ipv4/tcp_loss_ktest.cpp
    tests/kernel/ipv4/tcp_tcpsock_ktest.cpp
    tests/kernel/ipv4/tcp_tcpv4_ktest.cpp
    tests/kernel/ipv4/tcp_tcpextra_ktest.cpp
    tests/kernel/ipv4/tcp_lossnet_ktest.cpp
    tests/kernel/ipv4/tcp_lomem_ktest.cpp
    tests/kernel/net/lo_hook.cpp
)
