# The logger selection files from user space: /proc/net/zarkle/zk_log and
# net.zarkle.zk_log.<family> with the test image's logger, per namespace,
# as root and as uid 1000.
tovix_user_program(t_zarkle SOURCES ${user_src}/xfrm/zarkle_test.cpp)
add_dependencies(xfrm_user_archive user_t_zarkle)
tovix_user_test(user.xfrm.zarkle INITRD ${TOVIX_XFRM_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_zarkle" EXTRA --init-verdict)
