# What user space sees of IPv6 address configuration: the address, link,
# netconf and label messages, the devconf sysctl directories and
# /proc/net/if_inet6.  (Anycast and the label table are in the address
# list.)
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/addrconf_netlink.cpp
    net/ipv6/addrconf_proc.cpp
    net/ipv6/addrconf_sysctl.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS
    tovix/addrconf_msg.h
    tovix/ipv6_anycast.h
    tovix/if_addr_cacheinfo.h
)
# The "anycast6" and "devconf6" kernel suites (ktest=all and its four-CPU
# boot; alone: ktest=anycast6,devconf6).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/anycast_ktest.cpp
    tests/kernel/ipv6/devconf_ktest.cpp
)
