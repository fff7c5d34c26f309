# ---- Local (Unix-domain) sockets: the "unix_gc" kernel suite (the
# collector of passed sockets) and the socket calls on the three types
# seen from user space.
tovix_boot_test(kernel.unix_gc APPEND "${TOVIX_TEST_CONSOLE} ktest=unix_gc")
tovix_boot_test(kernel.unix_gc.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=unix_gc" SMP 2)

tovix_user_program(t_unix SOURCES ${user_src}/unix/unix_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/unix_user.list ${TOVIX_USER_DIR}/unix_user.list COPYONLY)
tovix_newc_archive(unix_user_archive ${TOVIX_USER_DIR}/unix_user.list ${TOVIX_USER_DIR}/unix_user.cpio.gz COMPRESS gzip)
add_dependencies(unix_user_archive user_t_unix)
add_custom_target(unix_user_tests ALL DEPENDS unix_user_archive)

tovix_user_test(user.unix INITRD ${TOVIX_USER_DIR}/unix_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_unix" EXTRA --init-verdict)
tovix_user_test(user.unix.smp2 INITRD ${TOVIX_USER_DIR}/unix_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_unix" EXTRA --init-verdict --smp 2)
