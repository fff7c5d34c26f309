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
# Before activation: a program whose name cannot be built is executed, and
# the kernel goes on (the archive's /bin/t_su_pre_* programs).
tovix_user_program(t_su_pre_deeptree SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/deeptree_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_pre_deeptree)
