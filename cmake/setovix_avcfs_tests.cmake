# The SETovix kernel suites, every helper's, in two boots of their own with
# the module chosen, at one and four CPUs.  The first suite that needs the
# test policy embedded in the test image loads it through the security
# server (stx_ktest_policy).  Boot options that are no numbers leave the
# modes as they were (setovix_load checks).
list(JOIN TOVIX_SETOVIX_SUITES "," setovix_suites)
tovix_boot_test(kernel.setovix
    APPEND "${TOVIX_TEST_CONSOLE} security=setovix enforcing=junk checkreqprot=junk ktest=${setovix_suites}")
tovix_boot_test(kernel.setovix.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=setovix ktest=${setovix_suites}")
