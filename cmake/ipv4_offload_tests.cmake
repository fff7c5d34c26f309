# The "offload" suite: super-packets built by hand and cut through the
# TCP, UDP and GRE segmentation callbacks; runs of segments merged by the
# receive callbacks and each reason a merge stops.  On two CPUs as well.
target_sources(vmtovix-test_objs PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/kernel/ipv4/offload_ktest.cpp
)
tovix_boot_test(kernel.offload APPEND "${TOVIX_TEST_CONSOLE} ktest=offload")
tovix_boot_test(kernel.offload-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=offload")
