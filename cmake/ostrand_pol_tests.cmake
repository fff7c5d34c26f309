# The policy tree's suite in a boot of its own with the module chosen,
# until the module's shared boots run every Ostrand suite.
tovix_boot_test(kernel.ostrand.pol
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_policy")
tovix_boot_test(kernel.ostrand.pol.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_policy")
