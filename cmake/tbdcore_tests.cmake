# Flush sequencing and the request path on the test block driver: the
# suites make their own disks (request_fn and multiqueue queues).
tovix_boot_test(kernel.flush SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=flush")
tovix_boot_test(kernel.rq SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rq")
# The disk suite once more on multiqueue disks (cmake/disk_tests.cmake).
tovix_boot_test(kernel.disk-mq SMP 2 INITRD ${disk_dir}/disk_images.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} ${disk_append} tbd.mode=mq"
    EXPECT " tbd0: p1 p2 p3 < p5 p6 >")
# Both again at four CPUs: completions and runs land on other processors.
tovix_boot_test(kernel.flush-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=flush")
tovix_boot_test(kernel.rq-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=rq")
