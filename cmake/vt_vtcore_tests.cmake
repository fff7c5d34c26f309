# ---- The console core (tests/kernel/vt/vtcore_ktest.cpp): suite "vtcore"
# binds a recording display driver to two consoles of its own and runs in
# the whole-suite boots (kernel.all, kernel.all.smp4): allocation, resize
# with the cursor and selection cases, the foreground switch, blanking and
# the blank timer, kernel messages at the margin, the notifier events.
# Without a display adapter the console core starts on the dummy console
# and the suite's cases hold there too (one short boot; it may be folded
# into kernel.vgacon.novga, which boots the same machine).
tovix_boot_test(kernel.vtcore.dummy
    QEMU "-vga none"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=vtcore"
    EXPECT "Console: colour dummy device 80x25" "ktest: 17 passed, 0 failed")
