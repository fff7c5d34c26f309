# Console character maps, selection and paste, and the screen-memory
# devices /dev/vcs*.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/consolemap.cpp
    drivers/tty/vt/selection.cpp
    drivers/tty/vt/vc_screen.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/consolemap.h tovix/selection.h)
# Suite "vtsel" (tests/kernel/vt/vtsel_ktest.cpp) selects and pastes on
# console 0 through tty1; it runs in the whole-suite boots.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/vt/vtsel_ktest.cpp)
