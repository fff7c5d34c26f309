# The block core's suite: a RAM disk as a make-request queue and as a
# request_fn queue.  Four CPUs: submitters on every CPU share one queue
# and plugs are flushed from the scheduler.
tovix_boot_test(kernel.blk_core APPEND "${TOVIX_TEST_CONSOLE} ktest=blk_core")
tovix_boot_test(kernel.blk_core-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=blk_core")
