# ---- The console write path on the host (tests/host/vt/parse_*): the
# parser and the drawing runs against a recording display driver and
# models of the console core's screen calls.
if(TOVIX_HOST_TESTS)
    add_executable(vt_parse_host_tests ${CMAKE_SOURCE_DIR}/drivers/tty/vt/vt_write.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/parse_env.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/parse_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    # The terminal core's header is the target's (its layouts are asserted for
    # 32 bits): a host stand-in of it comes first.
    target_include_directories(vt_parse_host_tests BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/shim)
    target_include_directories(vt_parse_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(vt_parse_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(vt_parse_host_tests)
endif()
