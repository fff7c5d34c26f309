# Cross-CPU function calls and IPIs (tests/kernel/smp/), on four CPUs.
tovix_boot_test(kernel.smp_call.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_call,smp_tlb ktest.smp_cpus=4")
tovix_boot_test(kernel.smp_call.smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_call,smp_tlb ktest.smp_cpus=2")
