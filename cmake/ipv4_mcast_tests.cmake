# ---- IPv4 multicast: the "igmp" kernel suite (IGMP v1/v2/v3 on the test
# Ethernet device) and multicast from user space on lo (memberships,
# source filters, /proc/net/igmp and mcfilter, a routing daemon's table).
tovix_boot_test(kernel.igmp APPEND "${TOVIX_TEST_CONSOLE} ktest=igmp")
tovix_boot_test(kernel.igmp.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=igmp" SMP 2)

tovix_user_program(t_mcast SOURCES ${user_src}/ipv4/mcast_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/mcast_user.list ${TOVIX_USER_DIR}/mcast_user.list COPYONLY)
tovix_newc_archive(mcast_user_archive ${TOVIX_USER_DIR}/mcast_user.list
    ${TOVIX_USER_DIR}/mcast_user.cpio.gz COMPRESS gzip)
add_dependencies(mcast_user_archive user_t_mcast)
add_custom_target(mcast_user_tests ALL DEPENDS mcast_user_archive)
tovix_user_test(user.mcast INITRD ${TOVIX_USER_DIR}/mcast_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mcast" EXTRA --init-verdict)
tovix_user_test(user.mcast.smp2 INITRD ${TOVIX_USER_DIR}/mcast_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mcast" EXTRA --init-verdict --smp 2)
