# Page reclaim under pressure: a small memory so that filling the page
# cache and allocating past the free pages are cheap; two CPUs so that the
# background thread reclaims beside the test.
tovix_boot_test(kernel.reclaim MEMORY 64M SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=reclaim")
tovix_boot_test(kernel.reclaim.smp4 MEMORY 64M SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=reclaim")
