# ---- UDP and UDP-Lite over IPv4: the "udp" kernel suite (tables, port
# choice, crafted datagrams into the receive path) and UDP from user space
# on lo.
tovix_boot_test(kernel.udp APPEND "${TOVIX_TEST_CONSOLE} ktest=udp")
tovix_boot_test(kernel.udp.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=udp" SMP 2)
# The tables sized by the boot option instead of memory.
tovix_boot_test(kernel.udp.uhash APPEND "${TOVIX_TEST_CONSOLE} ktest=udp uhash_entries=1000")

tovix_user_program(t_udp SOURCES ${user_src}/ipv4/udp_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/udp_user.list ${TOVIX_USER_DIR}/udp_user.list COPYONLY)
tovix_newc_archive(udp_user_archive ${TOVIX_USER_DIR}/udp_user.list
    ${TOVIX_USER_DIR}/udp_user.cpio.gz COMPRESS gzip)
add_dependencies(udp_user_archive user_t_udp)
add_custom_target(udp_user_tests ALL DEPENDS udp_user_archive)
tovix_user_test(user.udp INITRD ${TOVIX_USER_DIR}/udp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_udp" EXTRA --init-verdict)
tovix_user_test(user.udp.smp2 INITRD ${TOVIX_USER_DIR}/udp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_udp" EXTRA --init-verdict --smp 2)
target_sources(vmtovix-test_objs PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel/ipv4/udp_ktest.cpp)

# udp-sink: a one-datagram UDP receiver in the busybox archive for the
# shell session's syslogd forwarding.
tovix_user_program(udp-sink SOURCES ${user_src}/ipv4/udp_sink.cpp)
add_dependencies(busybox_archive user_udp-sink)
