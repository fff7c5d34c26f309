# Tests of this area.
# ---- Host: the extended log's directory lookup and block copy over fake
# firmware areas, with indexes and blocks outside them; the error-detection
# stub's reporting mode and NMI-path answer.
if(TOVIX_HOST_TESTS)
    add_executable(extlog_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/extlog/extlog_lookup_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/extlog/edac_stub_test.cpp)
    target_include_directories(extlog_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/drivers/acpi)
    target_link_libraries(extlog_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(extlog_host_tests)
endif()

# ---- The extended error log on a generated SSDT: its \_SB._DSM names a
# directory at the start of a window kept with memmap=; the suite fills
# the window as firmware would.  The test-only option stands in for the
# enhanced-logging bit of MCG_CAP, which the emulator never sets.
set(TOVIX_EXTLOG_WINDOW 0x0E000000)
set(TOVIX_EXTLOG_SSDT ${CMAKE_BINARY_DIR}/extlog/extlog-ssdt.aml)
add_executable(gen_extlog_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_extlog_ssdt.cpp)
target_compile_options(gen_extlog_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_EXTLOG_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/extlog
    COMMAND gen_extlog_ssdt ${TOVIX_EXTLOG_SSDT} ${TOVIX_EXTLOG_WINDOW}
    DEPENDS gen_extlog_ssdt
    COMMENT "The extended error log's SSDT" VERBATIM)
add_custom_target(extlog_ssdt ALL DEPENDS ${TOVIX_EXTLOG_SSDT})
# The APEI boots' HEST (cmake/apei_tests.cmake) and its window come along.
tovix_boot_test(kernel.extlog
    APPEND "${TOVIX_TEST_CONSOLE} memmap=16K$${TOVIX_EXTLOG_WINDOW} memmap=16K$${TOVIX_APEI_WINDOW} ktest_extlog_elog_p ktest=xcpu_extlog"
    QEMU "-acpitable file=${TOVIX_EXTLOG_SSDT}" "-acpitable file=${TOVIX_APEI_DIR}/hest.bin"
    EXPECT "\\{1\\}Hardware error detected on CPU0"
    REJECT "Can not request iomem region")
