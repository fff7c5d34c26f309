# Sumivo conditions and groups from user space (t_su_cond, in the
# user.sumivo boots): requests in an enforcing domain granted exactly when
# their conditions hold (task ids, file and parent attributes and mode
# bits, argument and environment tests of an execution), path, number and
# address groups, each with its audit line.
tovix_user_program(t_su_cond SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/cond_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_cond)

# Host tests of the condition parser (its own program: the shared names,
# groups and policy memory are stood in for there).
if(TOVIX_HOST_TESTS)
    add_executable(sumivo_pol_host_tests ${CMAKE_SOURCE_DIR}/tests/host/sumivo_pol_test.cpp
        ${CMAKE_SOURCE_DIR}/security/sumivo/condition.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(sumivo_pol_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(sumivo_pol_host_tests)
endif()
