# IPv6 address configuration beyond the records: duplicate detection and
# router solicitation, prefix autoconfiguration with privacy addresses,
# the verify work, and the identifier arithmetic the host tests share.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv6/addrconf_calc.cpp
    net/ipv6/addrconf_dad.cpp
    net/ipv6/addrconf_autoconf.cpp
    net/ipv6/addrconf_verify.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/addrconf_calc.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/addrconf_calc.h)
# The "addrconf" suite and its device helpers.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv6/addrcf_fixture.cpp tests/kernel/ipv6/addrconf_ktest.cpp)
