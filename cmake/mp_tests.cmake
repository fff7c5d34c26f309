# The processors, I/O APIC and interrupt sources the firmware tables
# registered, and the MP table's reader, on two processors of each machine:
# the MADT registers, and the suite compares the MP table with it.  With
# "acpi=off" the MP table registers alone; QEMU's names only the boot
# processor.
foreach(machine pc q35)
    tovix_boot_test(kernel.mp.${machine} SMP 2 MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=mp"
        EXPECT "smpboot: Allowing 2 CPUs, 0 hotplug CPUs"
               "IOAPIC\\[0\\]: apic_id [0-9]+, version [0-9]+, address 0xfec00000, GSI 0-23")
endforeach()
tovix_boot_test(kernel.mp.acpi-off SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi=off ktest=mp"
    EXPECT "Intel MultiProcessor Specification v1.4" "Processor #0 \\(Bootup-CPU\\)"
           "smpboot: Allowing 1 CPUs, 0 hotplug CPUs"
           "IOAPIC\\[0\\]: apic_id [0-9]+, version [0-9]+, address 0xfec00000, GSI 0-23")
# "update_mptable": routing a PCI function records its MP-table entry, and
# the firmware's table is rewritten with them, or, where the firmware's
# area is write-protected as SeaBIOS leaves it, reported as read-only.
tovix_boot_test(kernel.mp.update-mptable SMP 2
    QEMU "-device edu,addr=4"
    APPEND "${TOVIX_TEST_CONSOLE} update_mptable ktest=mp"
    EXPECT "MPTABLE: the table at 0x[0-9a-f]+ is read-only or too small" "ktest: 11 passed, 0 failed"
    REJECT "not built: update_mp_table")
