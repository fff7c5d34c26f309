# Host tests of the SETovix policy reader and writer: images of every
# version written back byte for byte, hostile images refused without a
# leak (its own program, under AddressSanitizer like the others).
if(TOVIX_HOST_TESTS)
    add_executable(setovix_sspol_host_tests ${CMAKE_SOURCE_DIR}/tests/host/setovix_sspol_test.cpp)
    target_link_libraries(setovix_sspol_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(setovix_sspol_host_tests)
endif()
