# The console display drivers' suites.  "vgacon" drives QEMU's VGA through
# a console record of its own (window, cursor, fonts): a boot of its own.
# "vgacon_none" needs a machine without a display adapter.  "dummycon"
# touches no hardware and runs with every suite.
tovix_boot_test(kernel.vgacon
    APPEND "${TOVIX_TEST_CONSOLE} ktest=vgacon"
    EXPECT "ktest: 7 passed, 0 failed")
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
