# Host tests of the AMD core PMU, IBS and the Intel uncore PMUs over the
# fake PMU model, on the real x86 core and with every vendor driver the
# core's boot can hand a processor to.
if(TOVIX_HOST_TESTS)
    include(${CMAKE_CURRENT_LIST_DIR}/perf_x86_host.cmake)
    tovix_perf_x86_host_program(perf_pamdunc_host_tests SOURCES
        ${TOVIX_PINTEL_DRIVER_SOURCES} ${TOVIX_PAMDUNC_DRIVER_SOURCES}
        tests/host/perf_amd_core_test.cpp
        tests/host/perf_amd_ibs_test.cpp
        tests/host/perf_uncore_test.cpp)
endif()
