# System sleep's core: the freezer loop, suspend to RAM and to idle with its
# test levels, the console switch, the "o" key, the sleep-length histogram.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/process.cpp
    kernel/power/suspend.cpp
    kernel/power/suspend_test.cpp
    kernel/power/console.cpp
    kernel/power/poweroff.cpp
    kernel/time/timekeeping_debug.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/suspend.h)
# The "freeze" and "pm_core" suites (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/freeze_ktest.cpp
    tests/kernel/power/pm_core_ktest.cpp
)
