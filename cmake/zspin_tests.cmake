# ---- zsmalloc, pinning for the co-kernel, raw-frame page-table helpers
# The class arithmetic on the host (its own program: the header's integer
# code alone); the kernel suites on one CPU and on four, where objects are
# mapped from every CPU at once and a CPU is taken down and brought back.
# High memory in the boot: zspages and copied pages lie there.
if(TOVIX_HOST_TESTS)
    add_executable(zsmalloc_host_tests ${CMAKE_SOURCE_DIR}/tests/host/zsmalloc_test.cpp)
    target_link_libraries(zsmalloc_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(zsmalloc_host_tests)
endif()
foreach(suite zsmalloc oflux_pin)
    tovix_boot_test(kernel.mm.${suite} MEMORY 1536M APPEND "${TOVIX_TEST_CONSOLE} ktest=${suite}")
    tovix_boot_test(kernel.mm.${suite}.smp4 SMP 4 MEMORY 1536M APPEND "${TOVIX_TEST_CONSOLE} ktest=${suite}"
        EXPECT "x86: Booted up 1 node, 4 CPUs")
endforeach()
