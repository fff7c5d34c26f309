# IPv4 routes: output and input resolution, exceptions, peer records; on
# two CPUs as well, where the per-CPU slots and counters differ.
tovix_boot_test(kernel.route APPEND "${TOVIX_TEST_CONSOLE} ktest=route")
tovix_boot_test(kernel.route-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=route")
