# ---- Same-page merging.  The page checksum on fixed pages, the kernel's
# own header in a host program of its own.
if(TOVIX_HOST_TESTS)
    add_executable(ksm_host_tests ${CMAKE_SOURCE_DIR}/tests/host/ksm_checksum_test.cpp)
    target_link_libraries(ksm_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ksm_host_tests)
endif()

# The scanner driven batch by batch inside a borrowed address space
# (tests/kernel/mm/ksm_ktest.cpp), on one CPU and on four.
tovix_boot_test(kernel.ksm APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: ")
tovix_boot_test(kernel.ksm-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: ")
