# The ACPI namespace scan and bus on both machines: device objects and
# their IDs, the host bridge, the evaluation helpers on an SSDT the suite
# loads, and QEMU's power button reaching a test driver through the
# fixed event (QMP system_powerdown once the suite waits for it).
foreach(machine pc q35)
    set(opts "")
    if(machine STREQUAL "q35")
        set(opts "ktest.q35")
    endif()
    tovix_boot_test(kernel.acpi.${machine} MACHINE ${machine} SMP 2
        APPEND "${TOVIX_TEST_CONSOLE} ${opts} ktest=acpi"
        REJECT "Unable to initialize the ACPI Interpreter" "Unable to load the System Description Tables"
               "Error registering device" "Error creating sysfs interface")
    add_test(NAME kernel.acpi.${machine}.powerdown
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT}
                --machine ${machine} --smp 2
                --qmp-after "waiting for system_powerdown={\"execute\": \"system_powerdown\"}"
                --append "${TOVIX_TEST_CONSOLE} ${opts} ktest.acpi_powerdown ktest=acpi")
    set_tests_properties(kernel.acpi.${machine}.powerdown PROPERTIES LABELS kernel
        TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()

# The evaluation helpers and resource conversion on the kit over the fake
# OS layer: a program of its own like the kit's.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_scan_host_tests ${TOVIX_ACPI_KIT_SOURCES}
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsxface.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/utils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/resource.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/acpi_os_fake.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_utils_test.cpp)
    target_include_directories(acpi_scan_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/aml
                               ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(acpi_scan_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_scan_host_tests)
endif()
