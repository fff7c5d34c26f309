# The PnP BIOS enumerator on SeaBIOS (reached only with "pnpacpi=off"): the
# installation structure found and checked, the BIOS's answers, a call
# made with interrupts disabled in hardware, a faulting BIOS recovered;
# with "pnpbios=off" nothing is probed.
tovix_boot_test(kernel.pnpbios.pc
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} pnpacpi=off ktest=pnpbios"
    EXPECT "ktest: 5 passed, 0 failed"
           "PnPBIOS: Scanning system for PnP BIOS support\\.\\.\\."
           "PnPBIOS: Found PnP BIOS installation structure at 0x[0-9a-f]+"
           "PnPBIOS: PnP BIOS version 1\\.0, entry 0xf0000:0x[0-9a-f]+, dseg 0xf0000"
           "PnPBIOS: dev_node_info: function not supported on this system"
           "PnPBIOS: Unable to get node info\\.  Aborting\\."
           "PNPBIOS fault\\.\\. attempting recovery\\.")
tovix_boot_test(kernel.pnpbios.off
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} pnpacpi=off pnpbios=off ktest.pnpbios_off ktest=pnpbios"
    EXPECT "ktest: 5 passed, 0 failed"
           "PnPBIOS: Disabled"
    REJECT "PnPBIOS: Scanning system")
tovix_boot_test(kernel.pnpbios.acpi
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest.pnpbios_off ktest=pnpbios"
    EXPECT "ktest: 5 passed, 0 failed"
           "PnPBIOS: Disabled by ACPI PNP"
    REJECT "PnPBIOS: Scanning system")
