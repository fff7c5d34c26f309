# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/dma.cpp
    kernel/kcmp.cpp
    kernel/user-return-notifier.cpp
    kernel/oflux/proc.cpp
    arch/x86/kernel/i8237.cpp
    arch/x86/kernel/kernel_offset.cpp
)
# The suites (test images only): "misc97" runs in the whole-suite boots,
# "xk_misc97_hooks" in a boot of its own (cmake/x97_misc_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/misc97/misc97_ktest.cpp
    tests/kernel/misc97/xk_hooks_ktest.cpp
)
