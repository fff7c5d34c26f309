# The crypto registry's own suite, on one CPU and on four (concurrent
# first lookups, the asynchronous generator's queue drained on the
# "crypto" workqueue).
tovix_boot_test(kernel.crypto APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto")
tovix_boot_test(kernel.crypto.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto")
