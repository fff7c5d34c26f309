# Plug and Play on both machines: the serial port bound through PnP ACPI,
# the pc's legacy devices with their sysfs files, q35's motherboard
# reservation of the MMCONFIG area, and a protocol of the suite's own;
# with "pnpacpi=off" no ACPI device reaches the bus.
tovix_boot_test(kernel.pnp.pc
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pnp"
    EXPECT "ktest: 7 passed, 0 failed"
           "pnp: PnP ACPI init"
           "pnp: PnP ACPI: found [0-9]+ devices")
tovix_boot_test(kernel.pnp.q35
    SMP 2
    MACHINE q35
    APPEND "${TOVIX_TEST_CONSOLE} ktest.pnp_q35 ktest=pnp"
    EXPECT "ktest: 7 passed, 0 failed"
           "system 00:[0-9a-f]+: \\[mem 0xb0000000-0xbfffffff( window)?\\] has been reserved")
tovix_boot_test(kernel.pnp.pnpacpi_off
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} pnpacpi=off ktest.pnpacpi_off ktest=pnp"
    EXPECT "ktest: 7 passed, 0 failed"
           "pnp: PnP ACPI: disabled")
