# The crypto registry's own suite, on one CPU and on four (concurrent
# first lookups, the asynchronous generator's queue drained on the
# "crypto" workqueue).
# None of the suite's own algorithms has a test, and none may fail one.
tovix_boot_test(kernel.crypto APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto" REJECT "alg: [a-z]+: " "testmgr: ")
tovix_boot_test(kernel.crypto.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto" REJECT "alg: [a-z]+: " "testmgr: ")
