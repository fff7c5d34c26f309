# The processors, I/O APIC and interrupt sources the firmware tables
# registered, and the MP table's reader, on two processors of each machine.
foreach(machine pc q35)
    tovix_boot_test(kernel.mp.${machine} SMP 2 MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=mp"
        EXPECT "smpboot: Allowing 2 CPUs, 0 hotplug CPUs"
               "IOAPIC\\[0\\]: apic_id [0-9]+, version [0-9]+, address 0xfec00000, GSI 0-23")
endforeach()
