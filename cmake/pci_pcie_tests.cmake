# PCI Express ports and their services on q35 (tests/kernel/pci/pcie_ktest.cpp):
# two Root Ports with functions below (an edu, a switch with an e1000e), an
# empty one, and a PCI Express to PCI bridge that no port driver may take.
# The ACPI hot plug of bridges is off so that the ports keep their slots.
set(TOVIX_PCIE_Q35_DEVICES
    "-global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"
    "-device pcie-root-port,id=rp1,chassis=2,slot=1,addr=6"
    "-device edu,bus=rp1"
    "-device pcie-root-port,id=rp2,chassis=3,slot=2,addr=7"
    "-device x3130-upstream,id=up1,bus=rp2"
    "-device xio3130-downstream,id=dn1,bus=up1,chassis=4,slot=3"
    "-device e1000e,bus=dn1"
    "-device pcie-pci-bridge,id=ppb,addr=8"
    "-device pcie-root-port,id=rp3,chassis=5,slot=4,addr=9")

tovix_boot_test(kernel.pcie.q35 MACHINE q35 SMP 2
    QEMU ${TOVIX_PCIE_Q35_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} pcie_ports=native ktest=pcie_port,pcie_aspm,pcie_aer,pcie_reset"
    EXPECT "ktest: 13 passed, 0 failed")
# "compat": ports bind without services and service drivers cannot register;
# the default ("auto") finds no firmware grant: no services either.
tovix_boot_test(kernel.pcie.q35.compat MACHINE q35 SMP 2
    QEMU ${TOVIX_PCIE_Q35_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} pcie_ports=compat ktest=pcie_port"
    EXPECT "ktest: 3 passed, 0 failed")
tovix_boot_test(kernel.pcie.q35.auto MACHINE q35 SMP 2
    QEMU ${TOVIX_PCIE_Q35_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pcie_port"
    EXPECT "ktest: 3 passed, 0 failed")
# Link power management left to firmware: the policy is fixed, drivers'
# requests are refused.
tovix_boot_test(kernel.pcie.q35.aspm-off MACHINE q35 SMP 2
    QEMU ${TOVIX_PCIE_Q35_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} pcie_ports=native pcie_aspm=off ktest=pcie_aspm"
    EXPECT "ktest: 4 passed, 0 failed" "PCIe ASPM is disabled")
