# ---- The socket layer: the "sock" kernel suite and the socket system
# calls seen from user space, both through the test family of the test
# image (tests/kernel/net/test_family.h: family 27, datagram sockets).
# The family and the suite are linked into the test image from
# cmake/sources.cmake.
tovix_boot_test(kernel.sock APPEND "${TOVIX_TEST_CONSOLE} ktest=sock")
tovix_boot_test(kernel.sock.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=sock" SMP 2)
tovix_boot_test(kernel.sock.smp4 APPEND "${TOVIX_TEST_CONSOLE} ktest=sock" SMP 4)

tovix_user_program(t_sock SOURCES ${user_src}/sock_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/sock_user.list ${TOVIX_USER_DIR}/sock_user.list COPYONLY)
tovix_newc_archive(sock_user_archive ${TOVIX_USER_DIR}/sock_user.list ${TOVIX_USER_DIR}/sock_user.cpio.gz COMPRESS gzip)
add_dependencies(sock_user_archive user_t_sock)
add_custom_target(sock_user_tests ALL DEPENDS sock_user_archive)

tovix_user_test(user.sock INITRD ${TOVIX_USER_DIR}/sock_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sock" EXTRA --init-verdict)
# On four CPUs: the same calls while the deferred last fput, soft
# interrupts and the slab stacks of the buffers run on whichever CPU.
tovix_user_test(user.sock.smp4 INITRD ${TOVIX_USER_DIR}/sock_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sock" EXTRA --init-verdict --smp 4)
