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
                --machine ${machine}
                --qmp-after "waiting for system_powerdown={\"execute\": \"system_powerdown\"}"
                --append "${TOVIX_TEST_CONSOLE} ${opts} ktest.acpi_powerdown ktest=acpi")
    set_tests_properties(kernel.acpi.${machine}.powerdown PROPERTIES LABELS kernel
        TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()
