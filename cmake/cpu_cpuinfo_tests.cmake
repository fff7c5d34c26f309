# Tests of this area.

# The cache decoding and the hypervisor decisions over register values of
# the emulated machines and made-up ones.
if(TOVIX_HOST_TESTS)
    add_executable(cacheinfo_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/cpu/cacheinfo_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/cpu/cacheinfo_hypervisor_test.cpp)
    target_link_libraries(cacheinfo_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(cacheinfo_host_tests)
endif()

# The cacheinfo suite runs in the whole-suite boots (SandyBridge, one CPU
# and four: kernel.all.smp4 also takes a CPU off and back).

# VMware's backdoor: the hypervisor bit hidden, the firmware's serial naming
# VMware.  QEMU answers the version but not the TSC rate.
tovix_boot_test(kernel.xcpu_vmware SMP 2
    CPU "SandyBridge,-x2apic,-tsc-deadline,-syscall,-lm,-hypervisor"
    RUNNER_ARGS --smbios type=1,serial=VMware-1
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_vmware"
    EXPECT "Hypervisor detected: VMware" "Failed to get TSC freq from the hypervisor"
    REJECT "TSC freq read from hypervisor" "x2apic enabled")

# QEMU's -cpu max: AMD without topology extensions, the leaves emulated
# from the extended cache leaves.
tovix_boot_test(kernel.cacheinfo.amd SMP 2 CPU max APPEND "${TOVIX_TEST_CONSOLE} ktest=cacheinfo"
    EXPECT "cacheinfo: 0x80000005 ecx 0x40020140 edx 0x40020140, 0x80000006 ecx 0x2008140 edx 0x808140")
