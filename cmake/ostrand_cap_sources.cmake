# Ostrand's capability, resource-limit and ptrace mediation, and its kernel
# suite "ostrand_cap" (run with the module chosen).
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/capability.cpp
    security/ostrand/resource.cpp
    security/ostrand/ipc.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_cap)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/cap_ktest.cpp
)
