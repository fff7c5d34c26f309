# ---- The PCI core (tests/kernel/pci): the hierarchy found at boot against
# the device sets below, per machine and per configuration mechanism.
set(TOVIX_PCI_PC_DEVICES
    "-device edu"
    "-device pci-testdev,membar=0x200000"
    "-device pci-bridge,chassis_nr=1,id=b1,addr=5"
    "-device edu,bus=b1,addr=3")
set(TOVIX_PCI_Q35_DEVICES
    ${TOVIX_PCI_PC_DEVICES}
    "-device pcie-root-port,id=rp1,chassis=2,slot=1,addr=6"
    "-device e1000e,bus=rp1"
    "-device pcie-root-port,id=rp2,chassis=3,slot=2,addr=7"
    "-device x3130-upstream,id=up1,bus=rp2"
    "-device xio3130-downstream,id=dn1,bus=up1,chassis=4,slot=3"
    "-device edu,bus=dn1"
    "-device pcie-pci-bridge,id=ppb,addr=8")

tovix_boot_test(kernel.pci.pc
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES}
    EXPECT "PCI: Using configuration type 1 for base access" "ACPI: PCI Root Bridge \\[PCI0\\]"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci")
tovix_boot_test(kernel.pci.q35
    SMP 2
    MACHINE q35
    QEMU ${TOVIX_PCI_Q35_DEVICES}
    EXPECT "PCI: Using configuration type 1 for base access" "ACPI: PCI Root Bridge \\[PCI0\\]"
           "PCI: MMCONFIG for domain 0000 \\[bus 00-ff\\] at" "PCI: Using MMCONFIG for extended config space"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci")
# Without MMCONFIG every function has the 256 bytes that type 1 reaches.
tovix_boot_test(kernel.pci.q35.nommconf
    SMP 2
    MACHINE q35
    QEMU ${TOVIX_PCI_Q35_DEVICES}
    REJECT "PCI: Using MMCONFIG"
    APPEND "${TOVIX_TEST_CONSOLE} pci=nommconf ktest=pci")
# The PCI BIOS alone serves the first 256 bytes: the same hierarchy.
tovix_boot_test(kernel.pci.pc.bios
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES}
    EXPECT "PCI: PCI BIOS revision" "ACPI: PCI Root Bridge \\[PCI0\\]"
    REJECT "PCI: Using configuration type"
    APPEND "${TOVIX_TEST_CONSOLE} pci=bios ktest=pci")
# Every far call into the PCI BIOS (configuration read and write, routing
# table, interrupt routing) runs with the processor's interrupts off, not
# merely the root stage's.
tovix_boot_test(kernel.pci.pc.bios-irqs-off
    SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} pci=bios ktest=pci_bios"
    EXPECT "ktest: 1 passed, 0 failed")
# Type 2 does not exist on these machines: no mechanism, no PCI (the
# legacy start-up, without ACPI's roots, says so).
tovix_boot_test(kernel.pci.pc.conf2
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES}
    EXPECT "PCI: Fatal: No config space access function found" "PCI: System does not support PCI"
    APPEND "${TOVIX_TEST_CONSOLE} pci=conf2 pci=noacpi ktest=pci_none")
# Machines known by their DMI identity steer the set-up.
tovix_boot_test(kernel.pci.pc.dmi-x3850
    SMP 1
    QEMU ${TOVIX_PCI_PC_DEVICES} "-smbios type=1,manufacturer=IBM,product=x3850"
    EXPECT "PCI: IBM System x3850 detected, can skip ISA alignment"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci")
tovix_boot_test(kernel.pci.pc.dmi-dl380
    SMP 1
    QEMU ${TOVIX_PCI_PC_DEVICES} "-smbios type=1,manufacturer=HP,product=ProLiant DL380 G5"
    EXPECT "PCI: HP ProLiant DL380 detected, enabling pci=bfsort."
    REJECT "can skip ISA alignment"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci")
# Removing the bridge in slot 5 removes the edu behind it too.
tovix_boot_test(kernel.pci.pc.remove
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_remove")
# "earlydump" lists every function's first 256 bytes during set-up, before
# the PCI core exists: the host bridge's IDs open its listing.
tovix_boot_test(kernel.pci.pc.earlydump
    SMP 1
    QEMU ${TOVIX_PCI_PC_DEVICES}
    EXPECT "pci 0000:00:00.0 config space:\n  00: 86 80 37 12" "pci 0000:01:03.0 config space:\n  00: 34 12 e8 11"
    APPEND "${TOVIX_TEST_CONSOLE} pci=earlydump ktest=pci")

# The rules of MMCONFIG regions: order, repair, reservation shrinking.
if(TOVIX_HOST_TESTS)
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/pci_mmcfg_test.cpp)
endif()
