# A boot of the domain suite alone, until the core's kernel.ostrand boots
# run every suite of TOVIX_OSTRAND_SUITES.
if(NOT TEST kernel.ostrand)
    tovix_boot_test(kernel.ostrand.domain
        APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=ostrand_domain")
endif()
