# IPv4 addresses and device configuration, on one and on two CPUs.
tovix_boot_test(kernel.devinet APPEND "${TOVIX_TEST_CONSOLE} ktest=devinet_start,devinet")
tovix_boot_test(kernel.devinet-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=devinet_start,devinet")
