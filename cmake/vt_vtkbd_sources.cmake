# The virtual-terminal keyboard: the key path and its input handler, the
# keyboard tables with their request back ends, and magic SysRq.  The
# tables and their back ends are portable: the host tests build them too.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/tty/vt/keymap_builtin.cpp
    drivers/tty/vt/keymap.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/vt/kbd_keymap_test.cpp)
