# Flush sequencing on the test block driver: the suite makes its own disks
# (request_fn and multiqueue) with and without a volatile write cache.
tovix_boot_test(kernel.flush SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=flush")
