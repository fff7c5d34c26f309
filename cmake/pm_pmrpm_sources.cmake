# Run-time power management of devices, the QoS engine with its system
# classes and character devices, and the per-device constraints.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/power/runtime.cpp
    drivers/base/power/qos.cpp
    kernel/power/qos.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pm_runtime.h tovix/pm_qos.h)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/rpm_ktest.cpp
    tests/kernel/power/pm_qos_ktest.cpp
)
