# ---- Socket monitoring and netlink rings from user space, one archive.
# t_sock_diag: requests by family name the module they ask for
# (t_sock_diag is the loader too) and answer ENOENT, legacy requests
# EOPNOTSUPP, other types EINVAL, malformed requests nothing.
# t_nlring: ring requests, the mapping, receive, COPY and SKIP frames, a
# full ring, transmit frames, and a second thread rewriting a transmit
# frame while it is sent: that one runs on four CPUs as well, where the
# two threads really run at once.
tovix_user_program(t_sock_diag SOURCES ${user_src}/nlring/sock_diag_test.cpp)
tovix_user_program(t_nlring SOURCES ${user_src}/nlring/ring_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/nlring_user.list ${TOVIX_USER_DIR}/nlring_user.list COPYONLY)
tovix_newc_archive(nlring_user_archive ${TOVIX_USER_DIR}/nlring_user.list ${TOVIX_USER_DIR}/nlring_user.cpio.gz
    COMPRESS gzip)
add_dependencies(nlring_user_archive user_t_sock_diag user_t_nlring)
add_custom_target(nlring_user_tests ALL DEPENDS nlring_user_archive)

tovix_user_test(user.sock_diag INITRD ${TOVIX_USER_DIR}/nlring_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sock_diag" EXTRA --init-verdict)
tovix_user_test(user.nlring INITRD ${TOVIX_USER_DIR}/nlring_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_nlring" EXTRA --init-verdict)
tovix_user_test(user.nlring.smp4 INITRD ${TOVIX_USER_DIR}/nlring_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_nlring" EXTRA --init-verdict --smp 4)
