# ---- ICMPv6 from user space on lo: echo, a bad checksum, the quote of
# an error, with the /proc/net/snmp6 deltas; on four CPUs as well.
tovix_user_program(t_icmp6 SOURCES ${user_src}/ipv6/icmp_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/icmp6_user.list ${TOVIX_USER_DIR}/icmp6_user.list COPYONLY)
tovix_newc_archive(icmp6_user_archive ${TOVIX_USER_DIR}/icmp6_user.list ${TOVIX_USER_DIR}/icmp6_user.cpio.gz
    COMPRESS gzip)
add_dependencies(icmp6_user_archive user_t_icmp6)
add_custom_target(icmp6_user_tests ALL DEPENDS icmp6_user_archive)
tovix_user_test(user.icmp6 INITRD ${TOVIX_USER_DIR}/icmp6_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_icmp6" EXTRA --init-verdict)
tovix_user_test(user.icmp6.smp4 INITRD ${TOVIX_USER_DIR}/icmp6_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_icmp6" EXTRA --init-verdict --smp 4)
