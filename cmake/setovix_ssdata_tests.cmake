# Host tests of the SETovix server's containers and their image encodings:
# bitmaps, hash and symbol tables, the SID table, the access vector table,
# conditional rules, MLS text and ranges (also on a compiled policy, from
# the policy compiler's library), contexts.
if(TOVIX_HOST_TESTS AND TARGET setovix_polc)
    add_executable(setovix_ssdata_host_tests ${CMAKE_SOURCE_DIR}/tests/host/setovix_ssdata_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(setovix_ssdata_host_tests PRIVATE tovix_host_lib setovix_polc
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(setovix_ssdata_host_tests)
endif()
