# PCI fix-ups on QEMU's chipsets: the hooks the pc and q35 functions meet
# run in their phases (initcall_debug logs each call) and say what they
# did; the suite checks the linked phase ranges, what the phases left on
# the functions and the PM timer's chipset checks (also in kernel.all).
tovix_boot_test(kernel.pci_quirks.pc
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} initcall_debug loglevel=8 ktest=pci_quirks"
    EXPECT "ktest: 3 passed, 0 failed"
           "0000:00:00.0: calling  quirk_mmio_always_on\\+0x0/"
           "0000:00:01.3: calling  acpi_pm_check_blacklist\\+0x0/"
           "0000:00:01.3: calling  quirk_piix4_acpi\\+0x0/"
           "0000:00:00.0: calling  quirk_natoma\\+0x0/"
           "0000:00:00.0: Limiting direct PCI/PCI transfers"
           "0000:00:00.0: calling  quirk_passive_release\\+0x0/"
           "0000:00:01.0: calling  quirk_isa_dma_hangs\\+0x0/"
           "0000:00:01.0: Activating ISA DMA hang workarounds")
tovix_boot_test(kernel.pci_quirks.q35
    SMP 2
    MACHINE q35
    APPEND "${TOVIX_TEST_CONSOLE} initcall_debug loglevel=8 ktest=pci_quirks"
    EXPECT "ktest: 3 passed, 0 failed"
           "0000:00:00.0: calling  quirk_mmio_always_on\\+0x0/"
           "0000:00:1f.0: calling  quirk_ich7_lpc\\+0x0/"
    REJECT "Limiting direct PCI/PCI transfers" "Activating ISA DMA hang workarounds")
# A timer declared good is never slowed.
tovix_boot_test(kernel.pci_quirks.acpi_pm_good
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi_pm_good ktest=pci_quirks"
    EXPECT "ktest: 3 passed, 0 failed"
    REJECT "PM-Timer Bug")
