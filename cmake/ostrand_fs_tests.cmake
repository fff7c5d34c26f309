# Host: directory-name mangling, and each compiled profile's digest
# against SHA-1 computed by the test itself.
if(TOVIX_HOST_TESTS)
    ostrand_host_test(ostrand_fs_host_tests COMPILER
        SOURCES ${CMAKE_SOURCE_DIR}/tests/host/ostrand_fs_test.cpp ${CMAKE_SOURCE_DIR}/security/ostrand/hash.cpp)
endif()
