# The packet-hook framework: hook lists and traversal, the queue handler,
# loggers and their selection files, socket-option ranges, start-up with
# the IPv4 family table; and the IPv6 family glue.
list(APPEND TOVIX_KERNEL_SOURCES
    net/zarkle/core.cpp
    net/zarkle/queue.cpp
    net/zarkle/log.cpp
    net/zarkle/sockopt.cpp
    net/zarkle/zarkle.cpp
    net/ipv6/zarkle.cpp
)
# The test module (hooks by rule, a holding queue handler, an option range
# and a logger) lives in the test image; its suite runs in the ktest=all
# boots, the four-CPU one included (alone: ktest=zarkle).
list(APPEND TOVIX_KTEST_SOURCES
    tests/modules/zk_test.cpp
    tests/kernel/zarkle/zarkle_ktest.cpp
    tests/kernel/zarkle/ip6_glue_ktest.cpp
    bench/zarkle_bench.cpp
)
# The framework's headers compile on their own.
list(APPEND TOVIX_CHECKED_HEADERS tovix/zarkle.h tovix/netns_zarkle.h uapi/tovix/zarkle.h)
