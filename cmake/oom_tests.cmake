# The OOM killer's suite on a small machine, and with several CPUs.
tovix_boot_test(kernel.mm.oom MEMORY 64M APPEND "${TOVIX_TEST_CONSOLE} ktest=oom")
tovix_boot_test(kernel.mm.oom-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=oom")

# ---- The killer's choices seen from user space (tests/user/oom): a table of
# hogs on a 64 MiB machine without swap, one kill per row, read back from
# /dev/kmsg.  The program runs alone as the first process.
tovix_user_program(t_oom SOURCES ${user_src}/oom/oom_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/oom_user.list ${TOVIX_USER_DIR}/oom_user.list COPYONLY)
tovix_newc_archive(oom_user_archive ${TOVIX_USER_DIR}/oom_user.list ${TOVIX_USER_DIR}/oom_user.cpio.gz COMPRESS gzip)
add_dependencies(oom_user_archive user_t_oom)
add_custom_target(oom_user_tests ALL DEPENDS oom_user_archive)
tovix_user_test(user.oom INITRD ${TOVIX_USER_DIR}/oom_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_oom" EXTRA --init-verdict --memory 64M)
tovix_user_test(user.oom.smp4 INITRD ${TOVIX_USER_DIR}/oom_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_oom" EXTRA --init-verdict --memory 64M --smp 4)
