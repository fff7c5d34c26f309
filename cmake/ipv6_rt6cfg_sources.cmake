# IPv6 route configuration (route messages, ioctls, net.ipv6.route,
# /proc/net/rt6_stats), the IPv6 policy rules, and the IPv6 statistics
# files (/proc/net/snmp6, sockstat6, dev_snmp6).
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/route_cfg.cpp
    net/ipv6/fib6_rules.cpp
    net/ipv6/proc.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS
    tovix/ip6_route_cfg.h
    tovix/ip6_fib_rules.h
    tovix/ipv6_proc.h
)
# The "route6_cfg" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/route_cfg_ktest.cpp
)
