# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The real-time clock class: registration, the interface and its timer
# queue, the start-up setting of the system clock and the NTP write-back.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/rtc/class.cpp
    drivers/rtc/interface.cpp
    drivers/rtc/hctosys.cpp
    drivers/rtc/systohc.cpp
)
# The calendar arithmetic is portable: the host tests run it too.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/rtc/lib.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/rtc.h tovix/rtc_calc.h uapi/tovix/rtc.h)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/rtc/rtc_lib_test.cpp
)
# The test clock "trtc" and the class's suites (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/rtc/trtc.cpp
    tests/kernel/rtc/rtccore_class_ktest.cpp
    tests/kernel/rtc/rtccore_rtc0_ktest.cpp
)
