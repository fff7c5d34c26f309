# The AMD core PMU and instruction-based sampling, and the Intel uncore
# PMUs (framework, box types, shared filter and match registers).  They
# reach the hardware only through the x86 PMU accessors, so the host tests
# build the same sources over the fake PMU model.
set(TOVIX_PAMDUNC_DRIVER_SOURCES
    arch/x86/events/amd/core.cpp
    arch/x86/events/amd/ibs.cpp
    arch/x86/events/intel/uncore.cpp
    arch/x86/events/intel/uncore_boxes.cpp
    arch/x86/events/intel/uncore_shared.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_PAMDUNC_DRIVER_SOURCES})
