# Tests of this area.
# The kernel suite "mtrr" runs in the whole-suite boots (one CPU and four).
# /proc/mtrr from user space (tests/user/mtrr/mtrr_test.cpp) as /init's
# stand-in; one CPU is enough: the kernel suite shows the registers agree
# on four.
tovix_user_program(t_mtrr SOURCES ${user_src}/mtrr/mtrr_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cpu_mtrr_user.list ${TOVIX_USER_DIR}/cpu_mtrr_user.list COPYONLY)
tovix_newc_archive(cpu_mtrr_user_archive ${TOVIX_USER_DIR}/cpu_mtrr_user.list
    ${TOVIX_USER_DIR}/cpu_mtrr_user.cpio.gz COMPRESS gzip)
add_dependencies(cpu_mtrr_user_archive user_t_mtrr)
add_custom_target(cpu_mtrr_user_tests ALL DEPENDS cpu_mtrr_user_archive)
tovix_user_test(user.mtrr INITRD ${TOVIX_USER_DIR}/cpu_mtrr_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mtrr" EXTRA --init-verdict)
