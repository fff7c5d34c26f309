# ---- The event core in the kernel (tests/kernel/perf): tpmu, a PMU of the
# test images with counters the suite advances, carries registration,
# group scheduling and rotation, exclusive groups and transactions, a
# task event across switches, context migration and hot-unplug, and the
# NMI watchdog's check; on one CPU and four.
set(perf_append "${TOVIX_TEST_CONSOLE} ktest=perf")
tovix_boot_test(kernel.perf APPEND "${perf_append}")
tovix_boot_test(kernel.perf.smp4 SMP 4 APPEND "${perf_append}")
