# What start-up learns from the ACPI tables on both machines, and the
# "acpi=" switches: each boot runs the acpi_boot suite, which checks the
# registration and switches against the command line, and the log shows
# the MADT as the firmware wrote it.

set(acpi_madt_lines
    "ACPI: LAPIC \\(acpi_id\\[0x00\\] lapic_id\\[0x00\\] enabled\\)"
    "ACPI: LAPIC \\(acpi_id\\[0x01\\] lapic_id\\[0x01\\] enabled\\)"
    "ACPI: IOAPIC \\(id\\[0x00\\] address\\[0xfec00000\\] gsi_base\\[0\\]\\)"
    "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 0 global_irq 2 dfl dfl\\)"
    "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 5 global_irq 5 high level\\)"
    "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 9 global_irq 9 high level\\)"
    "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 10 global_irq 10 high level\\)"
    "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 11 global_irq 11 high level\\)"
    "ACPI: LAPIC_NMI \\(acpi_id\\[0xff\\] dfl dfl lint\\[0x1\\]\\)")
set(acpi_machine_lines
    "IOAPIC\\[0\\]: apic_id 0, version [0-9]+, address 0xfec00000, GSI 0-23"
    "smpboot: Allowing 2 CPUs, 0 hotplug CPUs")

foreach(machine pc q35)
    tovix_boot_test(kernel.acpi_boot.${machine} MACHINE ${machine} SMP 2
        APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_boot"
        EXPECT ${acpi_madt_lines} ${acpi_machine_lines} "ACPI: PM-Timer IO Port: 0x608"
        REJECT "MADT entry type .* refused" "invalid MADT")
endforeach()

# Without ACPI the MP table alone gives the I/O APIC and the ISA routes it
# lists (the suite checks them); no table of ACPI's is read.  QEMU's
# firmware writes only the boot processor into its MP table, whatever
# -smp says.  With neither HPET nor PM timer known, and the PIT no longer
# the periodic tick once the local APIC timer takes it, the clock source
# stays the tick-counting one.  On a busy host the APIC timer may fail its
# check against the PIT ("APIC timer disabled due to verification
# failure"); the PIT then keeps the tick and, with one CPU, counts time as
# "pit".
tovix_boot_test(kernel.acpi_boot.off SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi=off ktest=acpi_boot"
    EXPECT "IOAPIC\\[0\\]: apic_id 0, version [0-9]+, address 0xfec00000, GSI 0-23"
           "smpboot: Allowing 1 CPUs, 0 hotplug CPUs"
           "Switched to clocksource (refined-jiffies|pit)"
    REJECT "ACPI: LAPIC \\(" "ACPI: PM-Timer" "Switched to clocksource (hpet|acpi_pm|tsc)")
# The CPUs from the MADT, the I/O APIC and its routes from the MP table:
# each CPU registered once.
tovix_boot_test(kernel.acpi_boot.noirq SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi=noirq ktest=acpi_boot"
    EXPECT "ACPI: LAPIC \\(acpi_id\\[0x01\\] lapic_id\\[0x01\\] enabled\\)" ${acpi_machine_lines}
    REJECT "ACPI: IOAPIC \\(" "ACPI: INT_SRC_OVR")
tovix_boot_test(kernel.acpi_boot.strict SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi=strict ktest=acpi_boot"
    EXPECT ${acpi_madt_lines} ${acpi_machine_lines})
# An unknown value is refused and changes nothing: ACPI as by default.
tovix_boot_test(kernel.acpi_boot.bogus SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi=bogus ktest=acpi_boot"
    EXPECT "Malformed early option 'acpi'" ${acpi_madt_lines} ${acpi_machine_lines})
