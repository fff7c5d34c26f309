# IPv4 routes: output and input resolution, nexthop exceptions, the dst
# operations of IPv4 routes, and the per-address peer records.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/route.cpp
    net/ipv4/route_input.cpp
    net/ipv4/route_ops.cpp
    net/ipv4/inetpeer.cpp
)
# The rate decisions kept in peer records, on a fake clock.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/inetpeer_rate_test.cpp
)
# The "route" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv4/route_ktest.cpp
)
