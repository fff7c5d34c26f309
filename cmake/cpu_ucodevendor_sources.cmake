# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The *_early*.cpp files run (also) before paging: no stack protector, whose
# canary is not set up yet, and no jump tables, whose entries hold virtual
# addresses.
set(TOVIX_UCODEVENDOR_EARLY
    arch/x86/kernel/microcode/intel_early.cpp
    arch/x86/kernel/microcode/intel_early_bsp.cpp
    arch/x86/kernel/microcode/amd_early.cpp
    arch/x86/kernel/microcode/amd_early_bsp.cpp)
list(APPEND TOVIX_KERNEL_SOURCES
    ${TOVIX_UCODEVENDOR_EARLY}
    arch/x86/kernel/microcode/intel.cpp
    arch/x86/kernel/microcode/amd.cpp)
foreach(src ${TOVIX_UCODEVENDOR_EARLY})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${src} APPEND PROPERTY COMPILE_OPTIONS
        -fno-stack-protector -fno-jump-tables)
endforeach()
