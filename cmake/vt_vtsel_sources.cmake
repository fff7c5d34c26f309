# Console character maps, selection and paste, and the screen-memory
# devices /dev/vcs*.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/consolemap.cpp
    drivers/tty/vt/selection.cpp
    drivers/tty/vt/vc_screen.cpp
    drivers/tty/vt/scaffold_vtsel.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/consolemap.h tovix/selection.h)
