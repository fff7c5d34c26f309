# ---- IPv6 address configuration from user space on lo and a dummy card:
# address, label, netconf and link messages of family 10 with their
# notifications, the token, /proc/net if_inet6 and anycast6 beside the
# multicast files, and the net.ipv6.conf and net.ipv6.neigh sysctls with
# their side effects.  On four CPUs as well, where notifications and the
# sysctl writers meet.
tovix_user_program(t_addr6 SOURCES ${user_src}/ipv6/addr_test.cpp)
add_dependencies(ipv6_user_archive user_t_addr6 kmod_dummy_test)
tovix_user_test(user.addr6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_addr6" EXTRA --init-verdict)
tovix_user_test(user.addr6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_addr6" EXTRA --init-verdict --smp 4)
