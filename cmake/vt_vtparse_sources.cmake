# The console write path and the hypervisor console framework.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/vt_write.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/hvc_console.h)
# The "hvc" suite and thvc, its RAM back end (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/hvc/thvc.cpp
    tests/kernel/hvc/hvc_ktest.cpp
)
