# The SETovix user programs share one archive (usr/setovix_user.list):
# each boots behind /bin/t_stx_init (rdinit=/bin/t_stx_init
# stx_run=/bin/t_NAME), which loads the test policy first.  Programs add
# themselves with add_dependencies(setovix_user_archive user_t_NAME).
set(TOVIX_SETOVIX_USER_ARCHIVE ${TOVIX_USER_DIR}/setovix_user.cpio.gz)
set(TOVIX_SETOVIX_USER_POLICY ${TOVIX_USER_DIR}/test.pol)
configure_file(${CMAKE_SOURCE_DIR}/usr/setovix_user.list ${TOVIX_USER_DIR}/setovix_user.list COPYONLY)
tovix_newc_archive(setovix_user_archive ${TOVIX_USER_DIR}/setovix_user.list ${TOVIX_SETOVIX_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(setovix_user_tests ALL DEPENDS setovix_user_archive)
tovix_user_program(t_stx_init SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/stx_init.cpp)
add_dependencies(setovix_user_archive user_t_stx_init)
# The boot line of a program of the archive.
set(TOVIX_SETOVIX_USER_APPEND "${TOVIX_TEST_CONSOLE} security=setovix rdinit=/bin/t_stx_init")
