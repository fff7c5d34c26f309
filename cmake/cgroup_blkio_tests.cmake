# ---- The blkio controller from user space (tests/user/blkcg_test.cpp) on
# disk 0 of the test block driver (single queue, CFQ, requests that take a
# millisecond; the MBR image of the block tests gives it partitions).
# Weights and limits are measured in guest time: the clock runs by
# instruction count and idle waits cost no host time.  One CPU and four.
tovix_user_program(t_blkcg SOURCES ${user_src}/blkcg_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/blkcg_user.list ${TOVIX_USER_DIR}/blkcg_user.list COPYONLY)
tovix_newc_archive(blkcg_user_archive ${TOVIX_USER_DIR}/blkcg_user.list ${TOVIX_USER_DIR}/blkcg_user.cpio.gz
    COMPRESS gzip)
add_dependencies(blkcg_user_archive user_t_blkcg blk_user_tests)
add_custom_target(blkcg_user_tests ALL DEPENDS blkcg_user_archive)
set(blkcg_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_blkcg tbd.nr=1 tbd.size_mb=16 tbd.mode=sq tbd.slow_us=1000 tbd.image=/disk/blk.img")
tovix_user_test(user.blkcg INITRD ${TOVIX_USER_DIR}/blkcg_user.cpio.gz
    APPEND "${blkcg_user_append}" EXTRA --init-verdict --icount 0 --icount-sleep-off)
tovix_user_test(user.blkcg.smp4 INITRD ${TOVIX_USER_DIR}/blkcg_user.cpio.gz
    APPEND "${blkcg_user_append}" EXTRA --init-verdict --icount 0 --icount-sleep-off --smp 4)
