# ---- IPv4 routing tables: the table calls in the kernel (ktest=fib), and
# from user space route messages, route ioctls and the /proc/net route
# files on lo.
tovix_boot_test(kernel.fib APPEND "${TOVIX_TEST_CONSOLE} ktest=fib")
tovix_user_program(t_fib SOURCES ${user_src}/ipv4/fib_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fib_user.list ${TOVIX_USER_DIR}/fib_user.list COPYONLY)
tovix_newc_archive(fib_user_archive ${TOVIX_USER_DIR}/fib_user.list ${TOVIX_USER_DIR}/fib_user.cpio.gz
    COMPRESS gzip)
add_dependencies(fib_user_archive user_t_fib)
add_custom_target(fib_user_tests ALL DEPENDS fib_user_archive)
tovix_user_test(user.fib INITRD ${TOVIX_USER_DIR}/fib_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_fib" EXTRA --init-verdict)
