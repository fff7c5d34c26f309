# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES drivers/rtc/rtc-cmos.cpp)
list(APPEND TOVIX_CHECKED_HEADERS tovix/mc146818rtc.h)
# The driver's suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/rtc/rtccmos_ktest.cpp)
