# Destination cache entries and rate estimators: reference counts and
# the garbage list, devices going down or away, metrics copy-on-write,
# the estimator timers; on two and four CPUs as well, where the
# collection work and the estimator timers run beside the test.
tovix_boot_test(kernel.dst APPEND "${TOVIX_TEST_CONSOLE} ktest=dst")
tovix_boot_test(kernel.dst-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=dst")
tovix_boot_test(kernel.dst-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=dst")
tovix_boot_test(kernel.gen_stats APPEND "${TOVIX_TEST_CONSOLE} ktest=gen_stats")
tovix_boot_test(kernel.gen_stats-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=gen_stats")
tovix_boot_test(kernel.gen_stats-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=gen_stats")
