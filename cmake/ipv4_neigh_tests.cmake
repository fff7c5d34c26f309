# Neighbour tables and ARP.
tovix_boot_test(kernel.neigh APPEND "${TOVIX_TEST_CONSOLE} ktest=neigh")
tovix_boot_test(kernel.neigh-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=neigh")
