# IPv6 multicast listening: memberships and source filters (mcast.cpp, in
# the address configuration's list), the report packing rules (portable:
# the host tests run them too), and the listener protocol's messages,
# queries, timers and /proc files.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/mcast_pack.cpp
    net/ipv6/mcast_report.cpp
    net/ipv6/mcast_proc.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/mld.h tovix/mld_pack.h uapi/tovix/mld.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/mld_pack.h uapi/tovix/mld.h)
# The "mld6" suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/mld_ktest.cpp)
