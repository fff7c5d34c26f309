# ---- UDP over IPv6 on the host: the secondary-chain hash of mapped
# addresses against IPv4's, the local-address overlap table, and the
# receive checksum set-up over UDP-Lite coverages (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_udp_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_udp_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_udp_host.cpp)
    target_include_directories(ipv6_udp_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(ipv6_udp_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_udp_host_tests)
endif()
