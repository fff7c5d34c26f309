# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The mode database and mode strings, CVT, EDID and monitor limits, and
# the HDMI infoframe library.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/fbdev/core/modedb.cpp
    drivers/video/fbdev/core/fbcvt.cpp
    drivers/video/fbdev/core/fbmon.cpp
    drivers/video/hdmi.cpp
)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/fb/fbmodes_ktest.cpp)
