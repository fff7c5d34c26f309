# Hibernation control, the snapshot device and resume at boot.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/hibernate.cpp
    kernel/power/user.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/hibernation.h uapi/tovix/suspend_ioctls.h)
# The "hibernate" suite (test images only; a boot of its own).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/power/hibernate_ktest.cpp)
