# The x86 end of system sleep: the S3 entry and its return routine, the
# processor state kept across a sleep, and (until the system-sleep core is
# merged) the stand-ins for its registration calls.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/acpi/sleep.cpp
    arch/x86/kernel/acpi/wakeup_32.S
    arch/x86/power/cpu.cpp
)
# The S3 suite needs a runner that wakes the guest: a boot of its own
# (cmake/pm_pmx86_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/power/acpi_sleep_ktest.cpp)
