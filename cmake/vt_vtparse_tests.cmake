# ---- The console write path on the host (tests/host/vt/parse_*): the
# parser and the drawing runs against a recording display driver and
# models of the console core's screen calls.
if(TOVIX_HOST_TESTS)
    add_executable(vt_parse_host_tests ${CMAKE_SOURCE_DIR}/drivers/tty/vt/vt_write.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/parse_env.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/parse_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    # The terminal core's header is the target's (its layouts are asserted for
    # 32 bits): a host stand-in of it comes first.
    target_include_directories(vt_parse_host_tests BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/shim)
    target_include_directories(vt_parse_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(vt_parse_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(vt_parse_host_tests)
    # The hypervisor console poller's back-off.
    add_executable(hvc_poll_host_tests ${CMAKE_SOURCE_DIR}/tests/host/hvc_poll_test.cpp)
    target_include_directories(hvc_poll_host_tests BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/shim)
    target_link_libraries(hvc_poll_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(hvc_poll_host_tests)
endif()

# ---- The hypervisor console framework through thvc (tests/kernel/hvc):
# console output, the Ctrl-O SysRq escape, -EAGAIN and -EPIPE, the index
# limits.  "console=hvc0" names the console the first channel binds; the
# serial console, named last, stays the selected one.
tovix_boot_test(kernel.hvc APPEND "console=hvc0 console=ttyS0 ${TOVIX_TEST_CONSOLE} ktest=hvc")
tovix_boot_test(kernel.hvc.smp4 SMP 4 APPEND "console=hvc0 console=ttyS0 ${TOVIX_TEST_CONSOLE} ktest=hvc")

# ---- The console write bench (bench/vt_bench.cpp): 256 KiB with colour
# sequences to tty1 against a pseudo-terminal pair, under -icount shift=0.
# Built here; it needs the console core and the VGA console to run:
#   tools/run-qemu.py --kernel build/vmtovix-test --icount 0 --icount-sleep-off
#     --initrd build/user/vt_bench.cpio.gz --init-verdict
#     --append "earlyprintk=serial,ttyS0,115200 rdinit=/bin/t_vt_bench"
tovix_user_program(t_vt_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/vt_bench.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_bench.list ${TOVIX_USER_DIR}/vt_bench.list COPYONLY)
tovix_newc_archive(vt_bench_archive ${TOVIX_USER_DIR}/vt_bench.list
    ${TOVIX_USER_DIR}/vt_bench.cpio.gz COMPRESS gzip)
add_dependencies(vt_bench_archive user_t_vt_bench)
add_custom_target(vt_bench ALL DEPENDS vt_bench_archive)
