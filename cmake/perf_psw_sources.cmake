# Software, clock and breakpoint events: the software PMU and the two
# clocks, the breakpoint PMU with its slot accounting, and the x86 debug
# register handling under it.  The DR7 arithmetic is portable (the host
# test runs the kernel's own code).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/software.cpp
    kernel/events/hw_breakpoint.cpp
    arch/x86/kernel/hw_breakpoint.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    arch/x86/kernel/hw_breakpoint_dr7.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/hw_breakpoint_dr7_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/perf/hw_breakpoint_ktest.cpp
)
# The breakpoint interface and its ABI words compile on their own.
list(APPEND TOVIX_CHECKED_HEADERS tovix/hw_breakpoint.h uapi/tovix/hw_breakpoint.h)
