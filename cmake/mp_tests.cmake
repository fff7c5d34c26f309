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
