# The "ostrand_cap" suite in boots of its own with the module chosen, at
# one and four CPUs (folded into the module's common boots at merge).
tovix_boot_test(kernel.ostrand_cap
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_cap")
tovix_boot_test(kernel.ostrand_cap.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_cap")
