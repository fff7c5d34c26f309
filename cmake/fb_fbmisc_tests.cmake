# Tests of this area.
# Kernel suites in the frame buffers' boot (kernel.fb, kernel.fb.smp4):
# fb_backlight (the class's files, driver calls, power management and its
# coupling to two test frame buffers' blanking), fb_defio (deferred I/O
# through /dev/fbN of a test frame buffer) and fb_tfb (what the other
# suites rely on in the test frame buffer itself).
list(APPEND TOVIX_FB_SUITES fb_backlight fb_defio fb_tfb)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 15")

# ---- From user space: t_tfb_boot (tests/user/fb/misc/tfb_boot_test.cpp),
# the test frame buffers the boot option registers, as the other areas'
# user tests find and use them.
tovix_user_program(t_tfb_boot SOURCES ${CMAKE_SOURCE_DIR}/tests/user/fb/misc/tfb_boot_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fb_fbmisc_user.list ${TOVIX_USER_DIR}/fb_fbmisc_user.list COPYONLY)
tovix_newc_archive(fb_fbmisc_user_archive ${TOVIX_USER_DIR}/fb_fbmisc_user.list
    ${TOVIX_USER_DIR}/fb_fbmisc_user.cpio.gz COMPRESS gzip)
add_dependencies(fb_fbmisc_user_archive user_t_tfb_boot)
add_custom_target(fb_fbmisc_user_tests ALL DEPENDS fb_fbmisc_user_archive)
tovix_user_test(user.fb.tfb_boot INITRD ${TOVIX_USER_DIR}/fb_fbmisc_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tfb_boot tfb=64x32x8,backlight tfb=64x32x16,ypan,virt=64x64,id=tfbx tfb=64x32x24,tile,defio tfb=64x32x32,blankfail,id=tfbfail"
    EXTRA --init-verdict)
