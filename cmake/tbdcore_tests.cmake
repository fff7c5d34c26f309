# Flush sequencing and the request path on the test block driver: the
# suites make their own disks (request_fn and multiqueue queues).
tovix_boot_test(kernel.flush SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=flush")
tovix_boot_test(kernel.rq SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rq")
