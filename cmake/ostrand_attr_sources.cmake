# Ostrand's process attributes (/proc/PID/attr/current, prev and exec),
# and their kernel suite, run in the boots with security=ostrand.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/procattr.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_attr)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/attr_ktest.cpp
)
