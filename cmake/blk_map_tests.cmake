# Bouncing, buffers mapped onto requests, range operations, integrity,
# SCSI pass-through and bsg against an in-suite RAM SCSI disk.  The
# machine has high memory so that bouncing sees real high pages.
tovix_boot_test(kernel.blk_map MEMORY 1536M APPEND "${TOVIX_TEST_CONSOLE} ktest=blk_map")
tovix_boot_test(kernel.blk_map-smp4 SMP 4 MEMORY 1536M APPEND "${TOVIX_TEST_CONSOLE} ktest=blk_map")
