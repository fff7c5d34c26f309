# Console display drivers with their binding and the "vtconsole" class;
# the console requests, switching and the VT event queue.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/vt_bind.cpp
    drivers/tty/vt/vt_ioctl.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/consw.h tovix/vt_ioctl.h uapi/tovix/vt.h uapi/tovix/kd.h)
# The "vtbind" suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/vt/vtbind_ktest.cpp
)
