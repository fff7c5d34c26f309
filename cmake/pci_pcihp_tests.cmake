# ---- SR-IOV: QEMU's NVMe controller in a subsystem offers two VFs (QEMU
# refuses SR-IOV without the subsystem and the flexible resources).
tovix_boot_test(kernel.pci_sriov.q35 MACHINE q35 SMP 2
    QEMU "-device nvme-subsys,id=s0"
         "-device nvme,serial=tovix-sriov,subsys=s0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,msix_qsize=4,max_ioqpairs=6"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_sriov"
    EXPECT "ktest: 2 passed, 0 failed")

# ---- Native PCI Express hot plug: an edu added to an empty root port and
# removed again through QMP, each time once the suite says it is ready.
# ACPI hot plug is switched off so that QEMU drives the port's own slot
# registers; "pcie_ports=native" gives the port its hot-plug service.  The
# time limit leaves room for the two bounded waits of the suite.
add_test(NAME kernel.pci_hotplug.q35
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 --machine q35 --smp 2
            "--qemu-arg=-global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"
            "--qemu-arg=-device pcie-root-port,id=rp5,chassis=5,slot=5,addr=9"
            --qmp-after "ready for device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"bus\": \"rp5\", \"id\": \"hp1\"}}"
            --qmp-after "ready for device_del={\"execute\": \"device_del\", \"arguments\": {\"id\": \"hp1\"}}"
            --expect-output "ktest: 1 passed, 0 failed"
            --expect-output "Slot #5 AttnBtn\\+ "
            --expect-output "Button pressed on Slot\\(5\\)"
            --expect-output "PCI slot #5 - powering on due to button press"
            --expect-output "PCI slot #5 - powering off due to button press"
            --append "${TOVIX_TEST_CONSOLE} pcie_ports=native ktest=pci_hotplug")
set_tests_properties(kernel.pci_hotplug.q35 PROPERTIES LABELS kernel TIMEOUT 630)
