# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Memory type range registers: the rules that need no register (type
# lookup, range validity, the vendor encodings) are portable and
# host-tested; the register code, the families and /proc/mtrr are kernel.
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/kernel/cpu/mtrr/mtrr_rules.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/mtrr/mtrr_rules_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/mtrr/main.cpp
    arch/x86/kernel/cpu/mtrr/generic.cpp
    arch/x86/kernel/cpu/mtrr/vendors.cpp
    arch/x86/kernel/cpu/mtrr/if.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mtrr/mtrr_ktest.cpp
)
