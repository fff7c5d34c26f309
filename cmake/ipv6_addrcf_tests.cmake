# IPv6 address configuration: the interface identifiers, the random
# identifier's redraw and the lifetime arithmetic on the host (their own
# program).  The "addrconf" kernel suite runs in the ktest=all boots
# (alone: ktest=addrconf).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_addrconf_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_addrconf_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/addrconf_calc.cpp)
    target_link_libraries(ipv6_addrconf_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_addrconf_host_tests)
endif()
