# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/microcode/intel_lib.cpp
    arch/x86/kernel/microcode/amd_lib.cpp)
