# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/dma.cpp
    kernel/kcmp.cpp
    kernel/user-return-notifier.cpp
    kernel/oflux/proc.cpp
    arch/x86/kernel/i8237.cpp
    arch/x86/kernel/kernel_offset.cpp
)
