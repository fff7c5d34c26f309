# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/mcheck/mce-log.cpp
    arch/x86/kernel/cpu/mcheck/mce.cpp
    arch/x86/kernel/cpu/scaffold_mcecore.cpp)
