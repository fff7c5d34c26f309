# The console write path and the hypervisor console framework.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/vt/vt_write.cpp
    drivers/tty/vt/scaffold_vtparse.cpp
)
