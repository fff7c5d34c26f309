# Traffic control from user space: qdisc requests on lo (handles, create,
# replace, change, size tables, delete, notifications and echo), the
# refused class, filter and action requests, malformed requests,
# /proc/net/psched and net.core.default_qdisc; on one and on two CPUs.
tovix_user_program(t_tc SOURCES ${user_src}/tc/tc_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/tc_user.list ${TOVIX_USER_DIR}/tc_user.list COPYONLY)
tovix_newc_archive(tc_user_archive ${TOVIX_USER_DIR}/tc_user.list ${TOVIX_USER_DIR}/tc_user.cpio.gz
    COMPRESS gzip)
add_dependencies(tc_user_archive user_t_tc)
add_custom_target(tc_user_tests ALL DEPENDS tc_user_archive)
tovix_user_test(user.tc INITRD ${TOVIX_USER_DIR}/tc_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tc" EXTRA --init-verdict)
tovix_user_test(user.tc-smp2 INITRD ${TOVIX_USER_DIR}/tc_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tc" EXTRA --init-verdict --smp 2)
tovix_boot_test(kernel.tc APPEND "${TOVIX_TEST_CONSOLE} ktest=tc")
tovix_boot_test(kernel.tc-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tc")
