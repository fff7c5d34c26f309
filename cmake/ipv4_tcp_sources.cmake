# TCP's core: the control block and its set-up, option parsing with the
# timestamp checks, the congestion-control registry with Reno and CUBIC,
# and the RTT estimator.  The option parser, CUBIC's arithmetic and the
# estimator run in the host tests, which compile these files themselves.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/tcp.cpp
    net/ipv4/tcp_options.cpp
    net/ipv4/tcp_cong.cpp
    net/ipv4/tcp_cubic.cpp
    net/ipv4/tcp_rtt.cpp
    net/ipv4/tcp_input.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/tcp_options_test.cpp
    tests/host/tcp_cubic_test.cpp
    tests/host/tcp_rtt_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/tcp.h uapi/tovix/tcp.h)
# The "tcpcore" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/tcpcore_ktest.cpp)
