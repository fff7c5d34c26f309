# I/O APIC routing: entry layout, pin set-up, affinity and masking on a pin
# no board device drives, vector assignment and the per-CPU vector table.
foreach(machine pc q35)
    tovix_boot_test(kernel.ioapic.${machine} MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=ioapic"
        EXPECT "ktest: [0-9]+ passed, 0 failed")
endforeach()
