# Tests of this area.
# Kernel suites in the frame buffers' boot (kernel.fb, kernel.fb.smp4):
# fb_backlight (the class's files, driver calls, power management and its
# coupling to two test frame buffers' blanking) and fb_defio (deferred I/O
# through /dev/fbN of a test frame buffer).
list(APPEND TOVIX_FB_SUITES fb_backlight fb_defio)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 11")
