# Device system-sleep phases, the power/ directory of devices, the generic
# PM callbacks, per-device subsystem data and the clock-list markers; the
# suspend and resume of device interrupts and IRQ requests tied to a
# device's lifetime.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/power/main.cpp
    drivers/base/power/sysfs.cpp
    drivers/base/power/generic_ops.cpp
    drivers/base/power/common.cpp
    drivers/base/power/clock_ops.cpp
    kernel/irq/pm.cpp
    kernel/irq/devres.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pm.h)
# The "dpm" and "irq_pm" suites (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/dpm_ktest.cpp
    tests/kernel/power/irq_pm_ktest.cpp
)
