# Ostrand's policy tree (security/ostrand/policy.cpp, listed with the
# module's first layer) and its kernel suites.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/scaffold_ospol.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/policy_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_policy)
# The records and the refreshing reading come from the module's core (its
# audit decision and task contexts); without it in the tree the suite that
# reads them is left out.
if(EXISTS ${CMAKE_SOURCE_DIR}/security/ostrand/context.cpp)
    list(APPEND TOVIX_KTEST_SOURCES
        tests/kernel/ostrand/policy_records_ktest.cpp
    )
    list(APPEND TOVIX_OSTRAND_SUITES ostrand_policy_records)
endif()
