# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/rtc/rtc-dev.cpp
    drivers/rtc/rtc-sysfs.cpp
    drivers/rtc/rtc-proc.cpp
)
# The user interfaces' suite on the test clock (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/rtc/rtcuser_files_ktest.cpp
)
