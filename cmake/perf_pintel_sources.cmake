# The Intel core PMU: the model table, constraints, shared offcore registers
# and the overflow handler (core.cpp), the last-branch records (lbr.cpp) and
# the debug store with BTS and PEBS (ds.cpp).  The host tests build the same
# files over the fake PMU model (cmake/perf_pintel_tests.cmake).
set(TOVIX_PINTEL_DRIVER_SOURCES
    arch/x86/events/intel/core.cpp
    arch/x86/events/intel/lbr.cpp
    arch/x86/events/intel/ds.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES ${TOVIX_PINTEL_DRIVER_SOURCES})
