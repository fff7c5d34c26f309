# I/O cookies (tests/kernel/lib/iomap_ktest.cpp): memory cookies on an edu,
# port cookies on a pci-serial, the managed PCI table and resources, the
# report of invalid cookies (ten a boot, so the suite has the boot to
# itself) and the pinning of kernel ranges mapped for I/O.
tovix_boot_test(kernel.iomap
    QEMU -device edu -device pci-serial
    APPEND "${TOVIX_TEST_CONSOLE} ktest=iomap"
    EXPECT "ktest: 9 passed, 0 failed")
