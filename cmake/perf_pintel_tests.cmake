# Host tests of the Intel core PMU (model table, constraints, shared
# offcore registers, the overflow handler, LBR, debug store) over the fake
# PMU model, on the real x86 core and with every vendor driver the core's
# boot can hand a processor to; and that boot itself with those drivers.
if(TOVIX_HOST_TESTS)
    include(${CMAKE_CURRENT_LIST_DIR}/perf_x86_host.cmake)
    tovix_perf_x86_host_program(perf_intel_host_tests SOURCES
        ${TOVIX_PINTEL_DRIVER_SOURCES} ${TOVIX_PAMDUNC_DRIVER_SOURCES}
        tests/host/perf_intel_core_test.cpp
        tests/host/perf_intel_lbr_test.cpp
        tests/host/perf_intel_ds_test.cpp
        tests/host/perf_x86_vendor_boot_test.cpp)
endif()
