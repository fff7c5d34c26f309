# Console character maps, selection and paste, and the screen-memory
# devices /dev/vcs*.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/consolemap.cpp
    drivers/tty/vt/selection.cpp
    drivers/tty/vt/vc_screen.cpp
    drivers/tty/vt/scaffold_vtsel.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/consolemap.h tovix/selection.h)
# Suite "vtsel" (tests/kernel/vt/vtsel_ktest.cpp) selects and pastes on
# console 0 through tty1: it needs the console core, and joins the test
# image once the core is in the tree.
if(EXISTS ${CMAKE_SOURCE_DIR}/drivers/tty/vt/vt_blank.cpp)
    list(APPEND TOVIX_KTEST_SOURCES tests/kernel/vt/vtsel_ktest.cpp)
endif()
