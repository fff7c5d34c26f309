# The path-name and file suites in a boot of their own with the module
# chosen, until the module's common boots run every suite of
# TOVIX_OSTRAND_SUITES.
tovix_boot_test(kernel.ostrand.file
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_path,ostrand_file")
