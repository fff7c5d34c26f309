# ---- IPv6 multicast listening: the query codes, the room test and the
# report packing rules on the host (their own program, running the
# kernel's packing code), and the "mld6" kernel suite (in ktest=all and
# its four-CPU boot).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_mld_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_mld_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/mcast_pack.cpp)
    target_link_libraries(ipv6_mld_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_mld_host_tests)
endif()
# The kernel suite runs in the ktest=all boots only (alone: ktest=mld6).
