# Host: directory-name mangling, and each compiled profile's digest
# against SHA-1 computed by the test itself.
if(TOVIX_HOST_TESTS)
    add_executable(ostrand_fs_host_tests ${CMAKE_SOURCE_DIR}/tests/host/ostrand_fs_test.cpp
        ${CMAKE_SOURCE_DIR}/security/ostrand/hash.cpp
        ${CMAKE_SOURCE_DIR}/tools/ostrand-compile/compile.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(ostrand_fs_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/ostrand-compile)
    target_link_libraries(ostrand_fs_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ostrand_fs_host_tests)
endif()
