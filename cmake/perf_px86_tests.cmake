# Host tests of the x86 PMU drivers over the fake PMU model, with the
# vendor inits the test chooses (pmu_fake_vendor.cpp) in place of the Intel
# and AMD core drivers.
if(TOVIX_HOST_TESTS)
    include(${CMAKE_CURRENT_LIST_DIR}/perf_x86_host.cmake)
    tovix_perf_x86_host_program(perf_x86_host_tests SOURCES
        tests/host/support/pmu_fake_vendor.cpp
        tests/host/perf_x86_core_test.cpp
        tests/host/perf_x86_legacy_test.cpp
        tests/host/perf_x86_package_test.cpp
        tests/host/perf_x86_callchain_test.cpp)
endif()

# The boot under both processors of the test machine: the emulator has no
# counters, so no "cpu" PMU registers and each says why in its own words.
tovix_boot_test(kernel.perf.boot-sandybridge
    APPEND "${TOVIX_TEST_CONSOLE} ktest=perf_x86"
    EXPECT "Performance Events: unsupported p6 CPU model 42 no PMU driver, software events only\\."
           "NMI watchdog: disabled \\(cpu0\\): hardware events not enabled"
    REJECT "Broken PMU hardware" "[^o] PMU driver\\." "RAPL PMU" "not built: hardware PMU"
           "not built: [^\n]*(perf_event|performance events|hardware breakpoints)"
           "NMI watchdog: disabled \\(cpu[1-9]")
tovix_boot_test(kernel.perf.boot-max CPU max SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=perf_x86"
    EXPECT "Performance Events: Broken PMU hardware detected, using software events only\\."
           "Failed to access perfctr msr \\(MSR c0010004 is 0\\)"
           "NMI watchdog: disabled \\(cpu0\\): hardware events not enabled"
    REJECT "[^o] PMU driver\\." "perf: AMD (NB|L2I) counters detected" "RAPL PMU"
           "not built: [^\n]*(perf_event|performance events|hardware breakpoints)"
           "NMI watchdog: disabled \\(cpu[1-9]")
