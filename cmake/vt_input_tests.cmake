# ---- The input core in the kernel (tests/kernel/input): the "input" suite
# runs in the whole-suite boots; "input_repeat" waits on guest time for
# the software autorepeat, so it has a boot of its own under instruction
# counting with idle time skipped.
tovix_boot_test(kernel.input_repeat APPEND "${TOVIX_TEST_CONSOLE} ktest=input_repeat"
    RUNNER_ARGS --icount 0 --icount-sleep-off)

# ---- The mouse device's packets and command answers on the host.
if(TOVIX_HOST_TESTS)
    add_executable(input_mousedev_host_tests ${CMAKE_SOURCE_DIR}/tests/host/input/mousedev_packet_test.cpp)
    target_compile_options(input_mousedev_host_tests PRIVATE -std=gnu++20)
    target_link_libraries(input_mousedev_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(input_mousedev_host_tests)
endif()
