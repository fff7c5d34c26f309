# The SETovix kernel suites, every helper's, in two boots of their own with
# the module chosen (the first suite to run loads the test policy embedded
# in the test image through the security server), at one and four CPUs.
list(JOIN TOVIX_SETOVIX_SUITES "," setovix_suites)
tovix_boot_test(kernel.setovix
    APPEND "${TOVIX_TEST_CONSOLE} security=setovix ktest=${setovix_suites}")
tovix_boot_test(kernel.setovix.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=setovix ktest=${setovix_suites}")
