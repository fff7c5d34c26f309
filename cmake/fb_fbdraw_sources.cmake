# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Generic packed-pixel drawing, and the console's drawing back ends.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/fbdev/core/cfbfillrect.cpp
    drivers/video/fbdev/core/cfbcopyarea.cpp
    drivers/video/fbdev/core/cfbimgblt.cpp
    drivers/video/console/bitblit.cpp
    drivers/video/console/softcursor.cpp
    drivers/video/console/tileblit.cpp
    drivers/video/console/fbcon_rotate.cpp
    drivers/video/console/fbcon_cw.cpp
    drivers/video/console/fbcon_ud.cpp
    drivers/video/console/fbcon_ccw.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/fb/fbdraw_ktest.cpp)
list(APPEND TOVIX_KTEST_SOURCES bench/fb_bench.cpp)
