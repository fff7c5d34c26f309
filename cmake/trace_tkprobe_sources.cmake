# Kprobes: the core, the x86 half, and the "kprobes" suite.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/kprobes.cpp
    arch/x86/kernel/kprobes.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/kprobes/kprobes_ktest.cpp
)
