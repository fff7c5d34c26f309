# Wakeup sources (the registry, the wakeup check behind
# /sys/power/wakeup_count, per-device wake-up, the debugfs statistics) and
# the power capping class.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/power/wakeup.cpp
    drivers/powercap/powercap_sys.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pm_wakeup.h tovix/powercap.h)
# Suites "wakeup" and "powercap" (cmake/pm_pmwake_tests.cmake boots them).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/wakeup_ktest.cpp
    tests/kernel/power/powercap_ktest.cpp
)
