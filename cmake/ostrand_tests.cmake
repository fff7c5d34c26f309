# Host tests of Ostrand's automata and policy stream unpacker, on streams
# and table sets a small encoder in the test writes.
if(TOVIX_HOST_TESTS)
    add_executable(ostrand_unpack_host_tests ${CMAKE_SOURCE_DIR}/tests/host/ostrand_unpack_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(ostrand_unpack_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ostrand_unpack_host_tests)
endif()
