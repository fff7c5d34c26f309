# Ostrand's policy tree (security/ostrand/policy.cpp, listed with the
# module's first layer) and its kernel suite.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/scaffold_ospol.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/policy_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_policy)
