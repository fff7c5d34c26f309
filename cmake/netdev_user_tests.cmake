# The interface ioctls and /proc/net/dev from user space, through the test
# image's test family (tests/kernel/net/test_family.h, family 27).
tovix_user_program(t_netdev SOURCES ${user_src}/netdev/netdev_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/netdev_user.list ${TOVIX_USER_DIR}/netdev_user.list COPYONLY)
tovix_newc_archive(netdev_user_archive ${TOVIX_USER_DIR}/netdev_user.list ${TOVIX_USER_DIR}/netdev_user.cpio.gz
    COMPRESS gzip)
add_dependencies(netdev_user_archive user_t_netdev)
add_custom_target(netdev_user_tests ALL DEPENDS netdev_user_archive)
tovix_user_test(user.netdev INITRD ${TOVIX_USER_DIR}/netdev_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netdev" EXTRA --init-verdict)
# On four CPUs: the device ioctls and counters while softirqs and the
# test family's receive run on other CPUs.
tovix_user_test(user.netdev.smp4 INITRD ${TOVIX_USER_DIR}/netdev_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netdev" EXTRA --init-verdict --smp 4)

# /sys/class/net: the device attributes, statistics and queue objects of lo
# (and of the other devices the image has), their writes and the
# capability each needs; on two CPUs, lo's receive steering map moves the
# receive work to the CPU it names.
tovix_user_program(t_net_sysfs SOURCES ${user_src}/netdev/net_sysfs_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/net_sysfs_user.list ${TOVIX_USER_DIR}/net_sysfs_user.list COPYONLY)
tovix_newc_archive(net_sysfs_user_archive ${TOVIX_USER_DIR}/net_sysfs_user.list
    ${TOVIX_USER_DIR}/net_sysfs_user.cpio.gz COMPRESS gzip)
add_dependencies(net_sysfs_user_archive user_t_net_sysfs kmod_dummy_test)
add_custom_target(net_sysfs_user_tests ALL DEPENDS net_sysfs_user_archive)
tovix_user_test(user.net-sysfs INITRD ${TOVIX_USER_DIR}/net_sysfs_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_net_sysfs" EXTRA --init-verdict)
tovix_user_test(user.net-sysfs.smp2 INITRD ${TOVIX_USER_DIR}/net_sysfs_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_net_sysfs" EXTRA --init-verdict --smp 2)
