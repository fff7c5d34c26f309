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
    # The hypervisor console poller's back-off.
    add_executable(hvc_poll_host_tests ${CMAKE_SOURCE_DIR}/tests/host/hvc_poll_test.cpp)
    target_include_directories(hvc_poll_host_tests BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/shim)
    target_link_libraries(hvc_poll_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(hvc_poll_host_tests)
endif()

# ---- The hypervisor console framework through thvc (tests/kernel/hvc):
# console output, the Ctrl-O SysRq escape, -EAGAIN and -EPIPE, the index
# limits.  "console=hvc0" names the console the first channel binds; the
# serial console, named last, stays the selected one.
tovix_boot_test(kernel.hvc APPEND "console=hvc0 console=ttyS0 ${TOVIX_TEST_CONSOLE} ktest=hvc")
