# Tests of this area.
# The vendor microcode checks, scans, keeping rule and AMD patch cache on the
# host, from the same sources the kernel builds.
if(TOVIX_HOST_TESTS)
    add_executable(microcode_vendor_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/microcode/microcode_intel_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/microcode/microcode_amd_test.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/microcode/intel_early.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/microcode/amd_early.cpp)
    target_link_libraries(microcode_vendor_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(microcode_vendor_host_tests)
endif()
