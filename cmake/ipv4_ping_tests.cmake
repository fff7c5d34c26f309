# ---- Ping sockets from user space.

# t_ping: who may open one, echoes to 127.0.0.1 as an unprivileged user,
# the identifier as local port, the checks of a send, receive flags, the
# error queue, /proc/net/icmp and bad user pointers.
tovix_user_program(t_ping SOURCES ${user_src}/ipv4/ping_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/ping_user.list ${TOVIX_USER_DIR}/ping_user.list COPYONLY)
tovix_newc_archive(ping_user_archive ${TOVIX_USER_DIR}/ping_user.list ${TOVIX_USER_DIR}/ping_user.cpio.gz
    COMPRESS gzip)
add_dependencies(ping_user_archive user_t_ping)
add_custom_target(ping_user_tests ALL DEPENDS ping_user_archive)
tovix_user_test(user.ping INITRD ${TOVIX_USER_DIR}/ping_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ping" EXTRA --init-verdict)
tovix_user_test(user.ping.smp2 INITRD ${TOVIX_USER_DIR}/ping_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ping" EXTRA --init-verdict --smp 2)
