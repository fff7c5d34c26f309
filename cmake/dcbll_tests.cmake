# DCB configuration from user space (t_dcb) on the device of the DCB test
# module, built against the test image: every command's path through the
# driver's state table and the application table, the errors, the
# notifications to RTNLGRP_DCB and the capability rule; bad input.
tovix_module(dcb_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/dcb_test.cpp)
tovix_user_program(t_dcb SOURCES ${user_src}/dcb/dcb_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dcbll_user.list ${TOVIX_USER_DIR}/dcbll_user.list COPYONLY)
tovix_newc_archive(dcbll_user_archive ${TOVIX_USER_DIR}/dcbll_user.list ${TOVIX_USER_DIR}/dcbll_user.cpio.gz
    COMPRESS gzip)
add_dependencies(dcbll_user_archive user_t_dcb kmod_dcb_test_test)
add_custom_target(dcbll_user_tests ALL DEPENDS dcbll_user_archive)
tovix_user_test(user.dcb INITRD ${TOVIX_USER_DIR}/dcbll_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_dcb" EXTRA --init-verdict)
