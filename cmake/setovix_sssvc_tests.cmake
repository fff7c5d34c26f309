# Host tests of the SETovix security server: its own program (the server
# calls the AVC, notifications and audit records, which the test plays),
# policies compiled from text by the policy compiler's library.
if(TOVIX_HOST_TESTS)
    add_executable(setovix_sssvc_host_tests ${TOVIX_SETOVIX_SERVER_SOURCES}
                   ${CMAKE_SOURCE_DIR}/tests/host/setovix_sssvc_test.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(setovix_sssvc_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/setovix-polc
                               ${CMAKE_SOURCE_DIR}/tests/host/support)
    target_link_libraries(setovix_sssvc_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" setovix_polc
                          GTest::gtest GTest::gtest_main)
    tovix_host_test_program(setovix_sssvc_host_tests)
endif()
