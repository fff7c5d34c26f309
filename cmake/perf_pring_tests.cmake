# The event ring's and the overflow path's tests: the arithmetic on the
# host, the ring and overflow cases of the "perf" kernel suite, and the
# ring cases of t_perf.
if(TOVIX_HOST_TESTS)
    add_executable(perf_ring_host_tests ${CMAKE_SOURCE_DIR}/tests/host/perf_ring_calc_test.cpp)
    target_link_libraries(perf_ring_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(perf_ring_host_tests)
endif()

# ---- the ring and the overflow path in the kernel, on events the suite
# builds itself: losses, overwriting, wake-ups, NMI writers nested in a
# task writer, the sample layout, throttling and frequency steps at the
# tick, the refresh limit and the duration limiter; on one CPU and four.
set(perf_ring_append "${TOVIX_TEST_CONSOLE} ktest=perf_ring")
tovix_boot_test(kernel.perf_ring APPEND "${perf_ring_append}")
tovix_boot_test(kernel.perf_ring-smp4 SMP 4 APPEND "${perf_ring_append}")
# Sampling tpmu counters whose overflows come by NMI, nested in a task
# writer of the same ring (with tpmu only).
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/kernel/perf/tpmu.cpp)
    set(perf_ring_nmi_append "${TOVIX_TEST_CONSOLE} ktest=perf_ring_nmi")
    tovix_boot_test(kernel.perf_ring_nmi APPEND "${perf_ring_nmi_append}")
    tovix_boot_test(kernel.perf_ring_nmi-smp4 SMP 4 APPEND "${perf_ring_nmi_append}")
endif()
