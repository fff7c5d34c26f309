# Tests of this area.
# ---- Kernel: suite "fb_fbcon" (tests/kernel/fb/fbcon_ktest.cpp) on test
# frame buffers, in the frame buffers' boot (cmake/fb_boot_tests.cmake).
# The host test of the scrollback ring is part of host_tests
# (cmake/fb_fbcon_sources.cmake).
list(APPEND TOVIX_FB_SUITES fb_fbcon)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 8")
