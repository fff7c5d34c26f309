# The event ring's and the overflow path's tests: the arithmetic on the
# host, the ring and overflow cases of the "perf" kernel suite, and the
# ring cases of t_perf.
if(TOVIX_HOST_TESTS)
    add_executable(perf_ring_host_tests ${CMAKE_SOURCE_DIR}/tests/host/perf_ring_calc_test.cpp)
    target_link_libraries(perf_ring_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(perf_ring_host_tests)
endif()

# ---- the ring and the overflow path in the kernel: losses, overwriting,
# wake-ups, NMI writers nested in a task writer (a self-NMI, and tpmu's
# overflows where tpmu is built), the sample layout and read values,
# throttling and frequency steps at the tick, the refresh limit and the
# duration limiter.  They are cases of the "perf" suite, whose boots
# (kernel.perf, kernel.perf.smp4) come with the core's suite; without it
# the ring's cases boot on their own.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/tests/kernel/perf/perf_ktest.cpp)
    set(perf_ring_append "${TOVIX_TEST_CONSOLE} ktest=perf")
    tovix_boot_test(kernel.perf_ring APPEND "${perf_ring_append}")
    tovix_boot_test(kernel.perf_ring-smp4 SMP 4 APPEND "${perf_ring_append}")
endif()
