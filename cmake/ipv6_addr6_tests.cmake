# ---- IPv6 address configuration: the source-selection rules and the
# address labels on the host (their own program, with the address
# classification they read), and the "addr6" kernel suite (in ktest=all and
# its four-CPU boot too) with the two-device fixture the other IPv6 suites
# use.
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_saddr_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_saddr_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/addrconf_select.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/addr_type.cpp)
    target_link_libraries(ipv6_saddr_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_saddr_host_tests)
endif()
# The kernel suite runs in the ktest=all boots only (alone: ktest=addr6).
