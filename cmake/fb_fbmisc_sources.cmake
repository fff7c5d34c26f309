# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Deferred I/O for memory-backed frame buffers and the backlight class;
# the test frame buffer tfb and the test backlight tbl live in the test
# image only.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/fbdev/core/fb_defio.cpp
    drivers/video/backlight/backlight.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fb/tfb.cpp
    tests/kernel/fb/tbl.cpp
    tests/kernel/fb/fbmisc_backlight_ktest.cpp
    tests/kernel/fb/fbmisc_defio_ktest.cpp
    tests/kernel/fb/fbmisc_tfb_ktest.cpp
)
