# IPv6 multicast routing: tables, cache and forwarding, the PIM register
# MIF, the daemon's control interface, route messages and /proc (the
# source itself is listed with the address sources it was reached through
# first), and the helpers it shares with IPv4 multicast routing.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/mroute_base.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/mroute6.h tovix/netns_ipv6_mroute.h tovix/mroute_base.h)
# The "mr6" kernel suite: multicast routing driven through a kernel raw
# ICMPv6 socket on test Ethernet devices, in the ktest=all boots (the
# four-CPU one included; alone: ktest=mr6).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/mr6_ktest.cpp)
