# Inode write-back, page write-out and readahead: a counting file system
# on a device of its own, and the page-cache fixture's pattern device.
# Four CPUs: the flusher runs on the unbound "writeback" workqueue while
# the test dirties and syncs from another CPU.
tovix_boot_test(kernel.writeback APPEND "${TOVIX_TEST_CONSOLE} ktest=writeback,readahead")
tovix_boot_test(kernel.writeback-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=writeback,readahead")
