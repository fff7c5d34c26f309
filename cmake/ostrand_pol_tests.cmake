# The policy tree's suites in boots of their own with the module chosen,
# until the module's shared boots run every Ostrand suite.
set(ostrand_pol_suites ostrand_policy)
if(EXISTS ${CMAKE_SOURCE_DIR}/security/ostrand/context.cpp)
    string(APPEND ostrand_pol_suites ",ostrand_policy_records")
endif()
tovix_boot_test(kernel.ostrand.pol
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=${ostrand_pol_suites}")
tovix_boot_test(kernel.ostrand.pol.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} security=ostrand ktest=${ostrand_pol_suites}")
