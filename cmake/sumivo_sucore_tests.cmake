# The Sumivo kernel suites, every helper's, in two boots of their own with
# the module chosen, at one and four CPUs.  These boots run no loader: the
# policy stays unloaded (every writer a manager, every mode disabled)
# until a suite calls sumivo_test_activate, so a suite that activates is
# listed last.
list(JOIN TOVIX_SUMIVO_SUITES "," sumivo_suites)
tovix_boot_test(kernel.sumivo
    APPEND "${TOVIX_TEST_CONSOLE} security=sumivo ktest=${sumivo_suites}")
tovix_boot_test(kernel.sumivo.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=sumivo ktest=${sumivo_suites}")
