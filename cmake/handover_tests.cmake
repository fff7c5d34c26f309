# ---- What a CPU going offline hands to the others (tests/kernel/handover)
# Four CPUs listed, two started: the other two are possible but offline,
# which the cancelled-bring-up case needs.
tovix_boot_test(kernel.handover.smp4
    SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} maxcpus=2 ktest=handover")
