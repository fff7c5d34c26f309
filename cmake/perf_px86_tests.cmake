# Host tests of the x86 PMU drivers over the fake PMU model: a program of
# their own, built from the drivers' own sources, the fake and the tests.
if(TOVIX_HOST_TESTS)
    set(perf_x86_host_sources)
    foreach(src IN LISTS TOVIX_PX86_PMU_SOURCES)
        list(APPEND perf_x86_host_sources ${CMAKE_SOURCE_DIR}/${src})
    endforeach()
    add_executable(perf_x86_host_tests
        ${perf_x86_host_sources}
        ${CMAKE_SOURCE_DIR}/tests/host/support/pmu_fake.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/pmu_fake_core.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/pmu_fake_vendor.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/pmu_fake_platform.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_x86_core_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_x86_legacy_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_x86_package_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_x86_callchain_test.cpp)
    target_include_directories(perf_x86_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(perf_x86_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    # The drivers' hotplug notifiers are collected by the fake, which sends
    # the tests' CPU events to them.
    target_link_options(perf_x86_host_tests PRIVATE -Wl,--wrap=register_cpu_notifier)
    tovix_host_test_program(perf_x86_host_tests)
endif()

# The boot under both processors of the test machine: the emulator has no
# counters, so no "cpu" PMU registers and each says why in its own words.
tovix_boot_test(kernel.perf.boot-sandybridge
    APPEND "${TOVIX_TEST_CONSOLE} ktest=perf_x86"
    EXPECT "Performance Events: unsupported p6 CPU model 42 no PMU driver, software events only\\."
    REJECT "Broken PMU hardware" "[^o] PMU driver\\." "RAPL PMU" "not built: hardware PMU")
tovix_boot_test(kernel.perf.boot-max CPU max SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=perf_x86"
    EXPECT "Performance Events: Broken PMU hardware detected, using software events only\\."
           "Failed to access perfctr msr \\(MSR c0010004 is 0\\)"
    REJECT "[^o] PMU driver\\." "perf: AMD (NB|L2I) counters detected" "RAPL PMU")
