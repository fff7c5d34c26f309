# ---- TCP over IPv6 on the host: the SYN-cookie arithmetic of IPv6
# listeners (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(tcp6_host_tests ${CMAKE_SOURCE_DIR}/tests/host/tcp6_syncookie_test.cpp)
    target_include_directories(tcp6_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(tcp6_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(tcp6_host_tests)
endif()
