# The virtual console core (vt.cpp is listed with the terminal core):
# blanking, the console callback and the kernel-message console.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/vt_blank.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/console_struct.h tovix/vt_kern.h)
# The "vtcore" suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/vt/vtcore_ktest.cpp
)
