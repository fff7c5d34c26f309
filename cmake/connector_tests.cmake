# ---- The netlink connector in the kernel: its registry, the checks of a
# received message, sending to a callback's group; on one and four CPUs.
tovix_boot_test(kernel.connector APPEND "${TOVIX_TEST_CONSOLE} ktest=connector")
tovix_boot_test(kernel.connector.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=connector")

# ---- Process events from user space: one child's events in order, the
# subscription rules, and each CPU's own sequence numbers (four CPUs in
# the second boot).
tovix_user_program(t_cnproc SOURCES ${user_src}/cnproc_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cnproc_user.list ${TOVIX_USER_DIR}/cnproc_user.list COPYONLY)
tovix_newc_archive(cnproc_user_archive ${TOVIX_USER_DIR}/cnproc_user.list ${TOVIX_USER_DIR}/cnproc_user.cpio.gz
    COMPRESS gzip)
add_dependencies(cnproc_user_archive user_t_cnproc)
add_custom_target(cnproc_user_tests ALL DEPENDS cnproc_user_archive)

tovix_user_test(user.cnproc INITRD ${TOVIX_USER_DIR}/cnproc_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_cnproc" EXTRA --init-verdict)
tovix_user_test(user.cnproc.smp4 INITRD ${TOVIX_USER_DIR}/cnproc_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_cnproc" EXTRA --init-verdict --smp 4)
