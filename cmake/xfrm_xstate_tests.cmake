# IPsec state tests: replay windows, hashes and sorting on the host; the
# state database, registries and the input/output loops in the whole-suite
# boots, with the test key manager built into the test image.
if(TOVIX_HOST_TESTS)
    add_executable(xfrm_state_host_tests ${CMAKE_SOURCE_DIR}/tests/host/xfrm_state_test.cpp)
    target_include_directories(xfrm_state_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host ${CMAKE_SOURCE_DIR}/tests/host/support)
    target_link_libraries(xfrm_state_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(xfrm_state_host_tests)
endif()
# ---- A NETLINK_XFRM socket from user space: the module request, then
# EPROTONOSUPPORT, for root and for uid 1000.
tovix_user_program(t_xfrm_nl SOURCES ${user_src}/xfrm/xfrm_nl_test.cpp)
add_dependencies(xfrm_user_archive user_t_xfrm_nl)
tovix_user_test(user.xfrm.nl INITRD ${TOVIX_XFRM_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_xfrm_nl" EXTRA --init-verdict)
# ---- States through the test key manager: a missing type asked for once
# per attempt, the key manager's refusals, root only.
tovix_user_program(t_xfrm_state SOURCES ${user_src}/xfrm/xfrm_state_test.cpp)
add_dependencies(xfrm_user_archive user_t_xfrm_state)
tovix_user_test(user.xfrm.state INITRD ${TOVIX_XFRM_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_xfrm_state" EXTRA --init-verdict)
