# Process accounting from user space, on one processor and on four
# (where many processes end at once into one file).
tovix_user_program(t_acct SOURCES ${user_src}/acct_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/acct_user.list ${TOVIX_USER_DIR}/acct_user.list COPYONLY)
tovix_newc_archive(acct_user_archive ${TOVIX_USER_DIR}/acct_user.list ${TOVIX_USER_DIR}/acct_user.cpio.gz
    COMPRESS gzip)
add_dependencies(acct_user_archive user_t_acct)
add_custom_target(acct_user_tests ALL DEPENDS acct_user_archive)
set(acct_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_acct")
tovix_user_test(user.acct INITRD ${TOVIX_USER_DIR}/acct_user.cpio.gz
    APPEND "${acct_user_append}" EXTRA --init-verdict)
tovix_user_test(user.acct.smp4 INITRD ${TOVIX_USER_DIR}/acct_user.cpio.gz
    APPEND "${acct_user_append}" EXTRA --init-verdict --smp 4)
