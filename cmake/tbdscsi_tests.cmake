# The test block driver's protection records, range operations, page I/O,
# media and capacity changes and SCSI commands, on disks each case makes
# (tests/kernel/block/tbd_ops_ktest.cpp); and disk 0 kept in a physical
# range the boot sets aside, on a 128 MiB machine.
tovix_boot_test(kernel.integrity SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=integrity")
tovix_boot_test(kernel.tbd_ops SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=tbd_ops")
tovix_boot_test(kernel.tbd_phys MEMORY 128M SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} memmap=16M$0x3000000 tbd.phys=0x3000000,16M tbd.nr=1 tbd.mode=sq ktest=tbd_phys"
    EXPECT "tbd0: storage at 0x3000000, 16777216 bytes")
