# Host tests: compiled profiles decoded by the kernel's permission code,
# and the record letters of permission masks.
if(TOVIX_HOST_TESTS)
    add_executable(ostrand_file_host_tests ${CMAKE_SOURCE_DIR}/tests/host/ostrand_file_test.cpp
        ${CMAKE_SOURCE_DIR}/tools/ostrand-compile/compile.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(ostrand_file_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/ostrand-compile)
    target_link_libraries(ostrand_file_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ostrand_file_host_tests)
endif()
