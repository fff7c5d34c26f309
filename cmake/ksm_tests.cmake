# ---- Same-page merging (tests/kernel/mm/ksm_ktest.cpp): the scanner driven
# batch by batch inside a borrowed address space, on one CPU and on four.
tovix_boot_test(kernel.ksm APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: ")
tovix_boot_test(kernel.ksm-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: ")
