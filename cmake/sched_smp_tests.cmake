# Scheduler paths that only several CPUs take: the active balance, the
# kick for tickless idle CPUs and the real-time runtime lent between CPUs
# (the suite also runs in the one-CPU "ktest=all" boot, where its cases
# return at once).
tovix_boot_test(kernel.sched.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=sched_smp"
    REJECT "sched: RT throttling activated")
