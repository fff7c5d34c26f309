# ---- System sleep's core in the kernel (tests/kernel/power): the freezer
# loop with tasks on every CPU, its failure reports and their outcome
# words; the /sys/power files, state labels, every test level of mem and
# freeze, the platform's order and unwinding, suspend to idle woken by a
# wakeup source, the statistics and the clocks across a sleep.
tovix_boot_test(kernel.freeze SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=freeze")
tovix_boot_test(kernel.pm_core SMP 2 TIMEOUT 600 APPEND "${TOVIX_TEST_CONSOLE} ktest=pm_core")
