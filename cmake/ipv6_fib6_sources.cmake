# IPv6 routing: the radix tree engine (plain structure code, also run in
# the host tests against a brute-force table), the tables, the route
# entries and lookups, and route maintenance.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/ip6_fib_tree.cpp
    net/ipv6/ip6_fib.cpp
    net/ipv6/route.cpp
    net/ipv6/route_maint.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/ip6_fib_tree.h tovix/ip6_fib.h tovix/ip6_route.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/ip6_fib_tree.h)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/route_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES bench/route6_bench.cpp)
