# ---- SR-IOV: QEMU's NVMe controller in a subsystem offers two VFs (QEMU
# refuses SR-IOV without the subsystem and the flexible resources).
tovix_boot_test(kernel.pci_sriov.q35 MACHINE q35 SMP 2
    QEMU "-device nvme-subsys,id=s0"
         "-device nvme,serial=tovix-sriov,subsys=s0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,msix_qsize=4,max_ioqpairs=6"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_sriov"
    EXPECT "ktest: 2 passed, 0 failed")
