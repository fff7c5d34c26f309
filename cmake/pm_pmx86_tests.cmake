# Suspend to RAM on the machine: the "acpi_sleep" suite enters S3 through
# the low-level entry with one CPU online, and the runner wakes the guest
# three seconds after it saw it suspended.  "acpi_sleep=s3_bios,s3_beep"
# makes the wake-up code call the video BIOS and sound its pattern, so
# those paths run too, and the suite checks the header carried the flags.
tovix_boot_test(kernel.acpi_sleep SMP 1
    APPEND "${TOVIX_TEST_CONSOLE} acpi_sleep=s3_bios,s3_beep ktest=acpi_sleep"
    RUNNER_ARGS --wake-after 3
    EXPECT "acpi_sleep: back from S3"
    REJECT "BUG" "Oops" "general protection")
# With CPU 0 taken offline ("cpu0_hotplug", two CPUs) suspend is refused
# at its first notification; back online, suspend to RAM through the
# sleep core and the ACPI callbacks.  Also with 1280 MiB, high memory
# and the image copy's room taken from low memory.
foreach(mem 256M 1280M)
    tovix_boot_test(kernel.acpi_sleep.core.${mem} SMP 2 MEMORY ${mem}
        APPEND "${TOVIX_TEST_CONSOLE} cpu0_hotplug ktest=acpi_sleep_core"
        RUNNER_ARGS --wake-after 3
        EXPECT "CPU0 is offline."
               "ACPI: Preparing to enter system sleep state S3"
               "ACPI: Low-level resume complete"
               "ACPI: Waking up from system sleep state S3"
        REJECT "BUG" "Oops" "general protection")
endforeach()

# The sessions that compare the clocks across a sleep read them with
# pmclocks (cmake/pm_pmhib_tests.cmake puts it in the busybox archive).

# Suspend to RAM from busybox at two and four CPUs, woken by the monitor
# three seconds after the guest was seen suspended; ten sleeps in a row.
foreach(smp 2 4)
    add_test(NAME real.session.s3.smp${smp}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script s3
                --smp ${smp} --wake-after 3 --step-timeout 120)
    set_tests_properties(real.session.s3.smp${smp} PROPERTIES LABELS real TIMEOUT 900)
endforeach()
add_test(NAME real.session.s3.ten
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script s3-ten
            --smp 2 --wake-after 3 --step-timeout 120)
set_tests_properties(real.session.s3.ten PROPERTIES LABELS real TIMEOUT 1800)
# ne2k_pci after a sleep: its PCI header, interrupt link and line came
# back, and ping reaches QEMU's gateway and name server.
if(TARGET kmod_ne2kfront)
    add_test(NAME net.session.s3-ne2k-pci
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script s3-net
                --smp 2 --nic ne2k_pci --wake-after 3 --step-timeout 120)
    set_tests_properties(net.session.s3-ne2k-pci PROPERTIES LABELS real TIMEOUT 900)
endif()
