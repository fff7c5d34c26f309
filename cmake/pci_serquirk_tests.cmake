# Tests of this area.
# The serial boards' quirk table and hooks on made-up functions: a program
# of its own, since it fakes mappings, port I/O and the board core's
# placement calls, which the shared host tests provide differently.
if(TOVIX_HOST_TESTS)
    add_executable(serial_quirks_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/8250_quirks/quirks_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/tty/serial/8250/8250_pci_quirks.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(serial_quirks_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(serial_quirks_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(serial_quirks_host_tests)
endif()

# The quirks through the board driver on the software bus, in its boot.
list(APPEND TOVIX_SWB_SUITES swb_8250_quirks)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 5")
