# ethtool over the test Ethernet device and the wireless-extensions glue
# over a test handler table, on one and on two CPUs (the identify command
# sleeps without the RTNL; events are sent by a work item).
tovix_boot_test(kernel.ethtool APPEND "${TOVIX_TEST_CONSOLE} ktest=ethtool,wext")
tovix_boot_test(kernel.ethtool-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=ethtool,wext")
# ethtool and the wireless-extension ioctls from user space, through an
# IPv4 datagram socket on lo, as root and as an ordinary user.
tovix_user_program(t_ethtool SOURCES ${user_src}/netdev/ethtool_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/ethtool_user.list ${TOVIX_USER_DIR}/ethtool_user.list COPYONLY)
tovix_newc_archive(ethtool_user_archive ${TOVIX_USER_DIR}/ethtool_user.list ${TOVIX_USER_DIR}/ethtool_user.cpio.gz
    COMPRESS gzip)
add_dependencies(ethtool_user_archive user_t_ethtool kmod_dummy_test)
add_custom_target(ethtool_user_tests ALL DEPENDS ethtool_user_archive)
tovix_user_test(user.ethtool INITRD ${TOVIX_USER_DIR}/ethtool_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ethtool" EXTRA --init-verdict)
tovix_user_test(user.ethtool.smp4 INITRD ${TOVIX_USER_DIR}/ethtool_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ethtool" EXTRA --init-verdict --smp 4)
