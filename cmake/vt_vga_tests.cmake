# The console display drivers' suites.  "vgacon" drives QEMU's VGA through
# a console record of its own (window, cursor, fonts): a boot of its own.
# "vgacon_none" needs a machine without a display adapter.  "dummycon"
# touches no hardware and runs with every suite.
tovix_boot_test(kernel.vgacon
    APPEND "${TOVIX_TEST_CONSOLE} ktest=vgacon"
    EXPECT "ktest: 7 passed, 0 failed")
# The console core names the driver it starts on.
tovix_boot_test(kernel.vgacon.boot-log
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dummycon"
    EXPECT "Console: colour VGA\\+ 80x25" "ktest: 1 passed, 0 failed")
tovix_boot_test(kernel.vgacon.options
    APPEND "${TOVIX_TEST_CONSOLE} no-scroll nomodeset ktest=vgacon_options"
    EXPECT "ktest: 1 passed, 0 failed")
tovix_boot_test(kernel.vgacon.novga
    QEMU "-vga none"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=vgacon_none,dummycon"
    EXPECT "ktest: 2 passed, 0 failed")

# The host tools the console sessions use: the runner's keyboard, mouse
# and screen helpers, and the reading of a text-mode screen dump.
add_test(NAME host.run-qemu-keys COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-keys.py)
add_test(NAME host.vga-screendump COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-vga-screendump.py)
set_tests_properties(host.run-qemu-keys host.vga-screendump PROPERTIES LABELS host TIMEOUT 120)

# getty on the virtual consoles, started by the busybox archive's inittab
# (and by the real archive's start-up, which shares it).
foreach(f vt-getty vt-login)
    configure_file(${CMAKE_SOURCE_DIR}/usr/busybox/${f} ${TOVIX_BUSYBOX_ARCHIVE_DIR}/${f} COPYONLY)
endforeach()

# vtfont: the console's font as CON_FONT_OP get reports it, for reading a
# screen dump back (tools/vga-screendump.py); in the busybox archive.
tovix_user_program(vtfont SOURCES ${CMAKE_SOURCE_DIR}/tests/user/vt/vtfont.cpp)
add_dependencies(busybox_archive user_vtfont)

# The virtual consoles from the PC's keyboard, screen and mouse (QEMU's
# sendkey, screendump, mouse_move through the monitor): busybox's getty
# and login on tty1, switching, openvt, keymaps, fonts, SysRq, the mouse;
# at one and four CPUs.  Then kbd's tools on tty1 from the real-programs
# archive as make run boots it, with the kernel messages also on tty0.
# They need the whole console layer: until it is merged they stay
# disabled (the console core's start-up is still a not-built marker).
foreach(smp 1 4)
    add_test(NAME real.session.vt.smp${smp}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${TOVIX_PLAIN_CONSOLE}" --script vt
                --smp ${smp} --step-timeout 120)
    set_tests_properties(real.session.vt.smp${smp} PROPERTIES LABELS real TIMEOUT 1200)
endforeach()
add_test(NAME real.session.vt-kbd
    COMMAND ${TOVIX_SESSION} --make-run --make-var BUILD=${CMAKE_BINARY_DIR} --make-var ARCHIVE=real
            --make-var NET=none --make-var APPEND=console=tty0 --script vt-kbd --greeting "^dash on ttyS0"
            --step-timeout 120)
set_tests_properties(real.session.vt-kbd PROPERTIES LABELS real TIMEOUT 1800)
# Without a display adapter: the dummy console, and the text still there.
add_test(NAME real.session.vt-none
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "${TOVIX_PLAIN_CONSOLE}" --script vt-none
            "--qemu-arg=-vga none")
set_tests_properties(real.session.vt-none PROPERTIES LABELS real TIMEOUT 900)
# QEMU's PS/2 mouse read through /dev/input/mice: the test image binds
# its AUX-port driver to the mouse when booted with "tps2m".
add_test(NAME real.session.vt-mouse
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix-test> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "${TOVIX_PLAIN_CONSOLE} tps2m" --script vt-mouse)
set_tests_properties(real.session.vt-mouse PROPERTIES LABELS real TIMEOUT 900)
