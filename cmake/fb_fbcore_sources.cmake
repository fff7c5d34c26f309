# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The frame buffer core: the registered table and /dev/fbN, the class
# device's files, colour maps, the drawing helpers, the primary-display
# test.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/fbdev/core/fbmem.cpp
    drivers/video/fbdev/core/fbmem_helpers.cpp
    drivers/video/fbdev/core/fbsysfs.cpp
    drivers/video/fbdev/core/fbcmap.cpp
    arch/x86/video/fbdev.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/fb.h uapi/tovix/fb.h)
# The core's kernel suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/fb/fbcore_ktest.cpp)
