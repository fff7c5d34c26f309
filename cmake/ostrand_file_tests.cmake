# Host tests: compiled profiles decoded by the kernel's permission code,
# and the record letters of permission masks.
if(TOVIX_HOST_TESTS)
    ostrand_host_test(ostrand_file_host_tests COMPILER SOURCES ${CMAKE_SOURCE_DIR}/tests/host/ostrand_file_test.cpp)
endif()
