# /sys/firmware/acpi and the SCI on both machines: the table files, the
# interrupt counter files on a GPE the suite handles, and QEMU's power
# button with no driver bound (QMP system_powerdown once the suite waits):
# counted once, disabled, no shutdown, the SCI's line quiet afterwards.
foreach(machine pc q35)
    set(opts "")
    if(machine STREQUAL "q35")
        set(opts "ktest.q35")
    endif()
    tovix_boot_test(kernel.acpi_events.${machine} MACHINE ${machine} SMP 2
        APPEND "${TOVIX_TEST_CONSOLE} ${opts} ktest=acpi_events"
        EXPECT "ACPI: \\(supports S0( S[1-4])* S5\\)")
    add_test(NAME kernel.acpi_events.${machine}.powerdown
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT}
                --machine ${machine}
                --qmp-after "waiting for system_powerdown={\"execute\": \"system_powerdown\"}"
                --expect-output "ACPI: No handler for fixed event PowerButton \\(2\\), disabling"
                --reject-output "reboot: Power down"
                --append "${TOVIX_TEST_CONSOLE} ${opts} ktest.acpi_powerdown ktest=acpi_events")
    set_tests_properties(kernel.acpi_events.${machine}.powerdown PROPERTIES LABELS kernel
        TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()

# "acpi_osi=" with a 64-character name: the slot keeps 63 of them and a
# terminating NUL, and the kit is given that.
string(REPEAT "A" 64 osi_name)
string(REPEAT "A" 63 osi_kept)
tovix_boot_test(kernel.acpi_events.osi-64
    APPEND "${TOVIX_TEST_CONSOLE} acpi_osi=${osi_name} ktest=acpi_events"
    EXPECT "ACPI: Added _OSI\\(${osi_kept}\\)\n"
    REJECT "ACPI: Added _OSI\\(${osi_name}")

# busybox's poweroff ends QEMU through S5 with status 0, with no
# isa-debug-exit device: after init's shutdown (poweroff) and at once
# (poweroff -f).  q35's reboot resets through its reset register.
foreach(cmd poweroff poweroff-f)
    add_test(NAME real.acpi.${cmd}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ${cmd}
                --no-debug-exit)
    set_tests_properties(real.acpi.${cmd} PROPERTIES LABELS real TIMEOUT 900)
endforeach()
add_test(NAME real.acpi.reboot-q35
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 ignore_loglevel" --script reboot
            --machine q35 --no-debug-exit)
set_tests_properties(real.acpi.reboot-q35 PROPERTIES LABELS real TIMEOUT 900)

# The firmware's own GPE method: a PCI function hot-added on pc raises
# GPE 1, whose _E01 runs as the kit's deferred work.
add_test(NAME kernel.acpi_events.pc.gpe-method
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT}
            --qmp-after "waiting for device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"id\": \"hp1\"}}"
            --append "${TOVIX_TEST_CONSOLE} ktest.acpi_hotplug ktest=acpi_events")
set_tests_properties(kernel.acpi_events.pc.gpe-method PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
