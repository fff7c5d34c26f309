# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/mcheck/mce-log.cpp
    arch/x86/kernel/cpu/mcheck/mce.cpp)
# The "mce_core" suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mce/core_ktest.cpp)
