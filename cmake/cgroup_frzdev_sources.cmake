# The freezer controller (on the per-task freezer) and the devices
# controller; the devices rule grammar and matching are portable (the host
# test runs the kernel's own code).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/cgroup_freezer.cpp
    security/device_cgroup.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    security/device_cgroup_rules.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/device_cgroup_rules_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/device_cgroup_rules.h)
