# IPv6 address configuration: the device and address records with their
# hash, source address selection and the address labels (the rule and
# label arithmetic also runs in the host tests), the device events, the
# neighbour table, and the entry points of multicast listening, anycast
# and multicast routing that answer as absent services.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/addrconf.cpp
    net/ipv6/addrconf_saddr.cpp
    net/ipv6/addrconf_select.cpp
    net/ipv6/addrlabel.cpp
    net/ipv6/ndisc.cpp
    net/ipv6/mcast.cpp
    net/ipv6/anycast.cpp
    net/ipv6/ip6mr.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/if_inet6.h tovix/addrconf.h tovix/ndisc.h tovix/mroute6.h tovix/ipv6_saddr.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/ipv6_saddr.h)
# The "addr6" suite and the two-device fixture of the IPv6 suites.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv6/ip6_fixture.cpp
    tests/kernel/ipv6/addr_ktest.cpp
)
