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

# ---- From user space (tests/user/input): t_mice drives a tinput mouse
# through debugfs and reads it through /dev/input/mice, psaux and mouseN.
tovix_user_program(t_mice SOURCES ${user_src}/input/mice_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_input_user.list ${TOVIX_USER_DIR}/vt_input_user.list COPYONLY)
tovix_newc_archive(vt_input_user_archive ${TOVIX_USER_DIR}/vt_input_user.list
    ${TOVIX_USER_DIR}/vt_input_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_input_user_archive user_t_mice)
add_custom_target(vt_input_user_tests ALL DEPENDS vt_input_user_archive)
tovix_user_test(user.input.mice INITRD ${TOVIX_USER_DIR}/vt_input_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mice" EXTRA --init-verdict)
