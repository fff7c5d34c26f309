# Tests of this area.
# ---- Kernel: suites "fb_fbcon" (tests/kernel/fb/fbcon_ktest.cpp, on test
# frame buffers) and "fb_fbcon_boot" (tests/kernel/fb/fbcon_boot_ktest.cpp,
# the console as start-up left it, before other suites) in the frame
# buffers' boot (cmake/fb_boot_tests.cmake).  The host test of the
# scrollback ring is part of host_tests (cmake/fb_fbcon_sources.cmake).
list(APPEND TOVIX_FB_SUITES fb_fbcon fb_fbcon_boot)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 12")

# ---- Kernel: the boot option on the boot frame buffer at 1024x768: each
# rotation and the 8x8 font, the takeover line with the size they give,
# and fb_fbcon_boot's look at the console they leave.
foreach(c "rotate1;fbcon=rotate:1;96x64" "rotate2;fbcon=rotate:2;128x48" "rotate3;fbcon=rotate:3;96x64"
          "font8x8;fbcon=font:VGA8x8;128x96")
    list(GET c 0 name)
    list(GET c 1 option)
    list(GET c 2 size)
    tovix_boot_test(kernel.fbcon.${name}
        APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 ${option} ktest=fb_fbcon_boot"
        EXPECT "Console: switching to colour frame buffer device ${size}" "ktest: 1 passed, 0 failed")
endforeach()
