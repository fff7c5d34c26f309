# Tests of this area.
# ---- Kernel suites in the frame buffers' boot (1024x768x32): what the
# hand-off recorded and the boot frame buffer it became (fb_handoff), the
# device chosen per screen (fb_sysfb), the EFI and VESA drivers on made-up
# records, and the simple driver on made-up devices (fb_efifb, fb_vesafb,
# fb_simplefb).
list(APPEND TOVIX_FB_SUITES fb_handoff fb_sysfb fb_efifb fb_vesafb fb_simplefb)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 12")

# ---- The hand-off's other requests, each a boot of its own running the
# same record checks, told by "ktest.handoff=" what the request must give.
# The 8-bit palette mode goes to the VESA driver, which "off" does not stop.
tovix_boot_test(kernel.fb.handoff.vesa8
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x8 video=vesafb:off ktest.handoff=8 ktest=fb_handoff"
    EXPECT "vesafb: mode is 1024x768x8, linelength=1024, pages=" "vesafb: scrolling: redraw"
           "fb0: VESA VGA frame buffer device" "ktest: 3 passed, 0 failed")
# Its "mtrr:3" option gives the frame buffer a write-combining range register.
tovix_boot_test(kernel.fb.handoff.vesa8-mtrr
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x8 video=vesafb:mtrr:3 ktest.vesafb_mtrr ktest.handoff=8 ktest=fb_handoff"
    EXPECT "fb0: VESA VGA frame buffer device" "ktest: 3 passed, 0 failed")
# No option, a mode the BIOS lacks, and garbled options (a zero, a number
# too long, trailing junk, a missing depth) leave text mode and the VGA
# console.
set(fbboot_text_requests
    none "" lacking "handoff.video=1023x767x32" zero "handoff.video=1024x0x32"
    huge "handoff.video=99999999x768x32" junk "handoff.video=1024x768x32junk"
    short "handoff.video=1024x768")
while(fbboot_text_requests)
    list(POP_FRONT fbboot_text_requests label request)
    tovix_boot_test(kernel.fb.handoff.text-${label}
        APPEND "${TOVIX_TEST_CONSOLE} ${request} ktest.handoff=text ktest=fb_handoff"
        EXPECT "Console: colour VGA\\+ 80x25" "ktest: 3 passed, 0 failed"
        REJECT "simplefb registered" "VESA VGA frame buffer device")
endwhile()
# Without a display adapter the BIOS is not called: no screen record, the
# dummy console.
tovix_boot_test(kernel.fb.handoff.novga
    QEMU "-vga none"
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 ktest.handoff=none ktest=fb_handoff"
    EXPECT "Console: colour dummy device 80x25" "ktest: 3 passed, 0 failed")

# ---- Host: boot screen records decoded to simple formats, the VESA
# driver's options and protected-mode interface table; the sources are the
# kernel's.
if(TOVIX_HOST_TESTS)
    add_executable(fbboot_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbboot_sysfb_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbboot_vesafb_test.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/sysfb_simplefb.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/vesafb_pmi.cpp)
    target_include_directories(fbboot_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(fbboot_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(fbboot_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fbboot_host_tests)
endif()

# The EFI driver's options: "off" stops it; a stride in pixels sets the
# line length.
tovix_boot_test(kernel.fb.efifb.off
    APPEND "${TOVIX_TEST_CONSOLE} video=efifb:off ktest.efifb=off ktest=fb_efifb"
    EXPECT "ktest: 2 passed, 0 failed")
tovix_boot_test(kernel.fb.efifb.stride
    APPEND "${TOVIX_TEST_CONSOLE} video=efifb:stride:1024 ktest.efifb=stride ktest=fb_efifb"
    EXPECT "ktest: 2 passed, 0 failed")

# ---- Other display adapters.  With a second VGA-class card the first
# one's frame buffer moves (0xFC000000): the record takes it from the mode
# information, not from a fixed address.
tovix_boot_test(kernel.fb.handoff.two-displays
    QEMU "-vga std" "-device cirrus-vga"
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 ktest=fb_handoff"
    EXPECT "simple-framebuffer.0: framebuffer at 0xfc000000" "ktest: 3 passed, 0 failed")
# Cirrus alone has its own video BIOS; its 16-bit mode is a simple format.
tovix_boot_test(kernel.fb.handoff.cirrus16
    QEMU "-device cirrus-vga"
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x16 ktest=fb_sysfb"
    EXPECT "format=r5g6b5, mode=1024x768x16, linelength=2048" "fb0: simplefb registered!"
           "ktest: 1 passed, 0 failed")
