# Host tests of the Intel core PMU over the fake PMU model: the driver's own
# files compiled for the host, with the x86 core's routines the fake stands
# in for.  A program of its own, so that the driver sources stay out of the
# library every other host test links.
if(TOVIX_HOST_TESTS)
    add_executable(perf_intel_host_tests
        ${CMAKE_SOURCE_DIR}/arch/x86/events/intel/core.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/events/intel/lbr.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/events/intel/ds.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/scaffold_pintel.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_intel_core_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_intel_lbr_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_intel_ds_test.cpp)
    target_include_directories(perf_intel_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    # The ABI header spells its widths the kernel's way.
    target_compile_options(perf_intel_host_tests PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/host/perf_intel_widths.h)
    target_link_libraries(perf_intel_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(perf_intel_host_tests)
endif()
