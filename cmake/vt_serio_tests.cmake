# ---- Host: the serial I/O bus's event queue, the PS/2 command exchange
# against a scripted device, the i8042 protocol against a scripted register
# file, AT keyboard decoding and its command bytes.  The sources are the
# kernel's own; tests/host/serio/serio_host_fakes.cpp stands in for the
# work item, the sender's sleep, the input core and the registers.
if(TOVIX_HOST_TESTS)
    add_executable(serio_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/serio/serio_queue_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/libps2_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/i8042_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/atkbd_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/serio/serio_host_fakes.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/serio_event.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/libps2.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/i8042_core.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/serio/i8042_ctl.cpp
        ${CMAKE_SOURCE_DIR}/drivers/input/keyboard/atkbd_decode.cpp)
    target_compile_options(serio_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(serio_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(serio_host_tests)
endif()

# ---- Kernel: suite "serio" (tests/kernel/serio/serio_ktest.cpp with the
# test driver tps2m) needs nothing of its own: QEMU's i8042 is in every
# boot, so it runs in the whole-suite boots, on one CPU and on four.

# ---- From user space: t_serio (tests/user/serio/t_serio.cpp), the bus's
# and the AT keyboard's sysfs files with their refusals.  The same boot
# shows the controller found through Plug and Play, its two ports and the
# keyboard's input device in the log.
tovix_user_program(t_serio SOURCES ${user_src}/serio/t_serio.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_serio_user.list ${TOVIX_USER_DIR}/vt_serio_user.list COPYONLY)
tovix_newc_archive(vt_serio_user_archive ${TOVIX_USER_DIR}/vt_serio_user.list
    ${TOVIX_USER_DIR}/vt_serio_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_serio_user_archive user_t_serio)
add_custom_target(vt_serio_user_tests ALL DEPENDS vt_serio_user_archive)
tovix_user_test(user.serio INITRD ${TOVIX_USER_DIR}/vt_serio_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_serio" EXTRA --init-verdict
    --expect-output "i8042: PNP: PS/2 Controller \\[PNP0303:KBD,PNP0f13:MOU\\] at 0x60,0x64 irq 1,12"
    --expect-output "serio: i8042 KBD port at 0x60,0x64 irq 1[^0-9]"
    --expect-output "serio: i8042 AUX port at 0x60,0x64 irq 12"
    --expect-output "input: AT Translated Set 2 keyboard as /devices/platform/i8042/serio0/input/input")

# ---- Kernel, a boot of its own: suite "serio_mouse"
# (tests/kernel/serio/serio_mouse_ktest.cpp) asks on the console for a
# move and a click, which the runner makes with the monitor's mouse_move
# and mouse_button; QEMU's own mouse packets then reach tps2m.
tovix_boot_test(kernel.serio_mouse APPEND "${TOVIX_TEST_CONSOLE} ktest=serio_mouse"
    RUNNER_ARGS "--monitor-after=move the mouse=mouse_move 10 20"
                "--monitor-after=press the button=mouse_button 1")

# ---- Kernel, a boot of its own: suite "atkbd_keys"
# (tests/kernel/serio/atkbd_keys_ktest.cpp) asks for keys one at a time,
# which the runner types with the monitor's sendkey through the
# controller's translation; F7 and Alt+SysRq are the two whose set-2 codes
# have bit 7.
tovix_boot_test(kernel.atkbd_keys APPEND "${TOVIX_TEST_CONSOLE} ktest=atkbd_keys"
    RUNNER_ARGS "--monitor-after=press a=sendkey a"
                "--monitor-after=press up=sendkey up"
                "--monitor-after=press f7=sendkey f7"
                "--monitor-after=press alt-sysrq=sendkey alt-sysrq")

# ---- Kernel, a boot of its own: suite "atkbd"
# (tests/kernel/serio/atkbd_ktest.cpp) writes bytes into the keyboard
# port through the controller (a self-test byte, a key, an overrun); the
# key would reach whatever console another suite of a shared boot reads.
tovix_boot_test(kernel.atkbd APPEND "${TOVIX_TEST_CONSOLE} ktest=atkbd")
tovix_boot_test(kernel.atkbd.smp4 APPEND "${TOVIX_TEST_CONSOLE} ktest=atkbd" SMP 4)
