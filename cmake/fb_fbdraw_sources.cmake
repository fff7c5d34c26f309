# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/fbdev/core/cfbfillrect.cpp
    drivers/video/fbdev/core/cfbcopyarea.cpp
    drivers/video/fbdev/core/cfbimgblt.cpp)
