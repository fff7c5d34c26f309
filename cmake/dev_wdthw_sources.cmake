# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The hardware-monitoring class and the watchdog core with its device files.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/hwmon/hwmon.cpp
    drivers/watchdog/watchdog_core.cpp
    drivers/watchdog/watchdog_dev.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/hwmon.h tovix/watchdog.h uapi/tovix/watchdog.h)
# Suites "hwmon" and "watchdog" need no device of their own: they run in
# the whole-suite boots.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/hwmon/hwmon_ktest.cpp
    tests/kernel/watchdog/watchdog_ktest.cpp
)
