# Host tests of Sumivo's words, patterns, numbers, lines and calendar (its
# own program: the shared-name and group stores are stood in for there).
if(TOVIX_HOST_TESTS)
    add_executable(sumivo_util_host_tests ${CMAKE_SOURCE_DIR}/tests/host/sumivo_util_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(sumivo_util_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    # The stack bound runs the matcher on a thread with a painted stack.
    target_link_options(sumivo_util_host_tests PRIVATE -pthread)
    tovix_host_test_program(sumivo_util_host_tests)
endif()
