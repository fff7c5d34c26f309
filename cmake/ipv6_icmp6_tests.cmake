# ---- ICMPv6 from user space on lo: echo, a bad checksum, the quote of
# an error, with the /proc/net/snmp6 deltas; on four CPUs as well.
tovix_user_program(t_icmp6 SOURCES ${user_src}/ipv6/icmp_test.cpp)
tovix_user_test(user.icmp6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_icmp6" EXTRA --init-verdict)
tovix_user_test(user.icmp6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_icmp6" EXTRA --init-verdict --smp 4)
