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
