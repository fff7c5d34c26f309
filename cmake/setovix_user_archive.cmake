# The SETovix user programs share one archive (usr/setovix_user.list):
# each boots behind /bin/t_stx_init (rdinit=/bin/t_stx_init
# stx_run=/bin/t_NAME), which loads the test policy first.  Programs add
# themselves with add_dependencies(setovix_user_archive user_t_NAME) and a
# "file" line in the list.
include(${CMAKE_CURRENT_LIST_DIR}/setovix_policy.cmake OPTIONAL)
set(TOVIX_SETOVIX_USER_ARCHIVE ${TOVIX_USER_DIR}/setovix_user.cpio.gz)
set(TOVIX_SETOVIX_USER_POLICY ${TOVIX_USER_DIR}/test.pol)
# The test policy: the base and every helper's fragment, compiled at build
# time.  Without the compiler the archive has no policy and t_stx_init
# reports the missing file.
set(SETOVIX_POLICY_LINE "")
if(COMMAND setovix_compile_policy)
    file(GLOB setovix_test_fragments ${CMAKE_SOURCE_DIR}/policy/setovix/test/*.tp)
    setovix_compile_policy(OUTPUT ${TOVIX_SETOVIX_USER_POLICY}
        SOURCES ${CMAKE_SOURCE_DIR}/policy/setovix/base.tp ${setovix_test_fragments})
    set(SETOVIX_POLICY_LINE "file etc/setovix/test.pol test.pol 0644 0 0 0")
endif()
configure_file(${CMAKE_SOURCE_DIR}/usr/setovix_user.list ${TOVIX_USER_DIR}/setovix_user.list @ONLY)
tovix_newc_archive(setovix_user_archive ${TOVIX_USER_DIR}/setovix_user.list ${TOVIX_SETOVIX_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(setovix_user_tests ALL DEPENDS setovix_user_archive)
tovix_user_program(t_stx_init SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/stx_init.cpp)
add_dependencies(setovix_user_archive user_t_stx_init)
# The boot line of a program of the archive: append "stx_run=/bin/t_NAME".
set(TOVIX_SETOVIX_USER_APPEND "${TOVIX_TEST_CONSOLE} security=setovix rdinit=/bin/t_stx_init")
