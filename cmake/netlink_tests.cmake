# ---- The "netlink" kernel suite: kernel sockets, group counts, the
# release notifier and overruns of kernel unicasts.
tovix_boot_test(kernel.netlink APPEND "${TOVIX_TEST_CONSOLE} ktest=netlink")
tovix_boot_test(kernel.netlink.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=netlink" SMP 2)

# ---- Netlink sockets seen from user space: port ids, groups, options,
# delivery, and the request loop, acknowledgements, dumps and
# notifications through the test protocol of the test image
# (tests/kernel/net/netlink_test_proto.h).  One run on two CPUs as well:
# the kernel side runs in whichever task sends or reads.
tovix_user_program(t_netlink SOURCES ${user_src}/netlink_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/netlink_user.list ${TOVIX_USER_DIR}/netlink_user.list COPYONLY)
tovix_newc_archive(netlink_user_archive ${TOVIX_USER_DIR}/netlink_user.list ${TOVIX_USER_DIR}/netlink_user.cpio.gz
    COMPRESS gzip)
add_dependencies(netlink_user_archive user_t_netlink)
add_custom_target(netlink_user_tests ALL DEPENDS netlink_user_archive)

tovix_user_test(user.netlink INITRD ${TOVIX_USER_DIR}/netlink_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netlink" EXTRA --init-verdict)
tovix_user_test(user.netlink.smp2 INITRD ${TOVIX_USER_DIR}/netlink_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netlink" EXTRA --init-verdict --smp 2)
