# The virtual-terminal keyboard: the key path and its input handler, the
# keyboard tables with their request back ends, and magic SysRq.  The
# tables and their back ends are portable: the host tests build them too.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/tty/vt/keymap_builtin.cpp
    drivers/tty/vt/keymap.cpp
    drivers/tty/vt/kbd_keys.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/keyboard.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/vt/kbd_host_hooks.cpp
    tests/host/vt/kbd_keymap_test.cpp
    tests/host/vt/kbd_keys_test.cpp
)
# The "sysrq" and "kbd" suites (test images only; they run in the
# whole-suite boots).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/vt/sysrq_ktest.cpp tests/kernel/vt/kbd_ktest.cpp)
# Each interface header compiles on its own (the host build compiles the
# table headers through the host tests).
list(APPEND TOVIX_CHECKED_HEADERS tovix/kbd_kern.h tovix/keyboard.h uapi/tovix/keyboard.h tovix/sysrq.h)
# The "kbd_tty" suite: key presses to the bytes tty1 reads.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/vt/kbd_tty_ktest.cpp)
