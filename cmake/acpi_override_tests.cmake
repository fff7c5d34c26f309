# The ACPI table services' boots.  Each runs the acpi_tables suite; the
# log lines below are the ones only a boot shows.

# The machine's tables, one line each, on both machines; the early
# checksum switch and the MADT instance option.
set(acpi_table_lines
    "ACPI: Early table checksum verification disabled"
    "ACPI: RSDP 0x[0-9A-F]{8} 0000(14|24) \\(v0[02] BOCHS \\)"
    "ACPI: (RSDT|XSDT) 0x[0-9A-F]{8} "
    "ACPI: FACP 0x[0-9A-F]{8} "
    "ACPI: FACS 0x[0-9A-F]{8} 000040"
    "ACPI: DSDT 0x[0-9A-F]{8} "
    "ACPI: APIC 0x[0-9A-F]{8} "
    "ACPI: HPET 0x[0-9A-F]{8} "
    "ACPI: Core revision 20140424")
tovix_boot_test(kernel.acpi.tables.pc SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_tables"
    EXPECT ${acpi_table_lines} "ACPI: WAET 0x[0-9A-F]{8} "
    REJECT "ACPI: .*refused" "BIOS bug: multiple APIC")
tovix_boot_test(kernel.acpi.tables.q35 SMP 2 MACHINE q35
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_tables"
    EXPECT ${acpi_table_lines} "ACPI: MCFG 0x[0-9A-F]{8} "
    REJECT "ACPI: .*refused")
# With one MADT the instance option falls back to the first.
tovix_boot_test(kernel.acpi.tables.options
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_tables acpi_force_table_verification acpi_apic_instance=2"
    EXPECT "ACPI: Early table checksum verification enabled" "ACPI: Shall use APIC/MADT table 2"
    REJECT "BIOS bug: multiple APIC")

# Table overrides from the RAM disk: an uncompressed archive with four
# files to refuse and a MADT without QEMU's IRQ 9 override, for two CPUs.
set(acpi_override_initrd ${TOVIX_INITRAMFS_DIR}/acpi_override.cpio)
add_custom_command(OUTPUT ${acpi_override_initrd}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/kernel/acpi/gen_override_initrd.py -o ${acpi_override_initrd}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/acpi/gen_override_initrd.py
    COMMENT "Generating the ACPI override archive"
    VERBATIM)
add_custom_target(acpi_override_initrd ALL DEPENDS ${acpi_override_initrd})
set(acpi_dir "kernel/firmware/acpi/")
tovix_boot_test(kernel.acpi.override SMP 2 INITRD ${acpi_override_initrd}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_tables ktest.acpi_override"
    EXPECT "ACPI OVERRIDE: Bad table checksum \\[${acpi_dir}bad_checksum.dat\\]"
           "ACPI OVERRIDE: Table smaller than ACPI header \\[${acpi_dir}short.dat\\]"
           "ACPI OVERRIDE: File length does not match table length \\[${acpi_dir}length_mismatch.dat\\]"
           "ACPI OVERRIDE: Unknown signature \\[${acpi_dir}unknown_signature.dat\\]"
           "APIC ACPI table found in initrd \\[${acpi_dir}madt.dat\\]\\[0x76\\]"
           "ACPI: Override \\[APIC-BXPC    \\], this is unsafe: tainting kernel"
           "ACPI: APIC 0x[0-9A-F]{8} 000076 "
           "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 11 global_irq 11 high level\\)"
    REJECT "ACPI: INT_SRC_OVR \\(bus 0 bus_irq 9 "
           "found in initrd \\[${acpi_dir}(bad_checksum|short|length_mismatch|unknown_signature)"
           "not_an_override")
