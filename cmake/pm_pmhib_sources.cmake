# Hibernation control, the snapshot device and resume at boot.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/hibernate.cpp
    kernel/power/user.cpp
)
