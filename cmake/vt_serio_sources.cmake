# The serial I/O bus, the i8042 controller, the PS/2 library and the AT
# keyboard.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/input/serio/serio.cpp
    drivers/input/serio/serio_event.cpp
    drivers/input/serio/libps2.cpp
    drivers/input/serio/libps2_wait.cpp
    drivers/input/serio/i8042.cpp
    drivers/input/serio/i8042_core.cpp
    drivers/input/serio/i8042_ctl.cpp
    drivers/input/serio/i8042_io.cpp
    drivers/input/serio/i8042_dmi.cpp
    drivers/input/keyboard/atkbd.cpp
    drivers/input/keyboard/atkbd_decode.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/serio.h tovix/libps2.h tovix/i8042.h)
# Suite "serio" with the test-only driver tps2m (cmake/vt_serio_tests.cmake
# says where it runs).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/serio/tps2m.cpp
    tests/kernel/serio/serio_ktest.cpp
    tests/kernel/serio/serio_bus_ktest.cpp
    tests/kernel/serio/serio_mouse_ktest.cpp
    tests/kernel/serio/atkbd_keys_ktest.cpp
    tests/kernel/serio/atkbd_ktest.cpp
)
