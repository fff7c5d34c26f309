# ---- The IPv6 core on the host: the address classification and the walk
# to a fragment header's place (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_core_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_core_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/ipv6_wire.cpp)
    target_include_directories(ipv6_core_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(ipv6_core_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_core_host_tests)
endif()
