# Ostrand's domain transitions: the exec hooks, change_hat and
# change_profile.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/domain.cpp
)

# The "ostrand_domain" kernel suite, run in the security=ostrand boots.
list(APPEND TOVIX_OSTRAND_SUITES ostrand_domain)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/domain_ktest.cpp
)

# Test profiles compiled at build time into the test image, through the
# core's ostrand_ktest_profile (cmake/ostrand_core_sources.cmake).
ostrand_ktest_profile(NAME ostrand_dom_root SOURCE tests/kernel/ostrand/domain_ktest_root.prof)
ostrand_ktest_profile(NAME ostrand_dom_ns SOURCE tests/kernel/ostrand/domain_ktest_ns.prof)
ostrand_ktest_profile(NAME ostrand_dom_attach SOURCE tests/kernel/ostrand/domain_ktest_attach.prof)
