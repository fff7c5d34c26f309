# ---- The IPv4 /proc/net files and net.ipv4 sysctls from user space on lo:
# header lines, rows that follow changes, counters after a ping, reads in
# small pieces; the sysctls' limits and side effects.
tovix_user_program(t_procsys SOURCES ${user_src}/ipv4/procsys_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/procsys_user.list ${TOVIX_USER_DIR}/procsys_user.list COPYONLY)
tovix_newc_archive(procsys_user_archive ${TOVIX_USER_DIR}/procsys_user.list
    ${TOVIX_USER_DIR}/procsys_user.cpio.gz COMPRESS gzip)
add_dependencies(procsys_user_archive user_t_procsys)
add_custom_target(procsys_user_tests ALL DEPENDS procsys_user_archive)
tovix_user_test(user.procsys INITRD ${TOVIX_USER_DIR}/procsys_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_procsys" EXTRA --init-verdict)
tovix_user_test(user.procsys.smp2 INITRD ${TOVIX_USER_DIR}/procsys_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_procsys" EXTRA --init-verdict --smp 2)
