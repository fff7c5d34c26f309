# IPsec policy tests: host tests of selector matching and the policy
# hashes, the "xfrm_pol" kernel suite (in the ktest=all boots), and the
# user program of the policy socket options and settings.
if(TOVIX_HOST_TESTS)
    add_executable(xfrm_pol_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/xfrm_pol_test.cpp
        ${CMAKE_SOURCE_DIR}/net/xfrm/xfrm_hash.cpp)
    target_link_libraries(xfrm_pol_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(xfrm_pol_host_tests)
endif()
# ---- Per-socket policy options (IP 16/17, IPv6 34/35) for root and uid
# 1000, and the net.core IPsec settings per namespace, hidden in one owned
# by another user namespace; on four CPUs as well.
tovix_user_program(t_xfrm_pol SOURCES ${user_src}/xfrm/policy_test.cpp)
add_dependencies(xfrm_user_archive user_t_xfrm_pol)
tovix_user_test(user.xfrm.pol INITRD ${TOVIX_XFRM_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_xfrm_pol" EXTRA --init-verdict)
tovix_user_test(user.xfrm.pol.smp4 INITRD ${TOVIX_XFRM_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_xfrm_pol" EXTRA --init-verdict --smp 4)
