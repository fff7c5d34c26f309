# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The LED class and triggers, and the power-supply class over them.
list(APPEND TOVIX_KERNEL_SOURCES
    ${CMAKE_SOURCE_DIR}/drivers/leds/led-core.cpp
    ${CMAKE_SOURCE_DIR}/drivers/leds/led-class.cpp
    ${CMAKE_SOURCE_DIR}/drivers/leds/led-triggers.cpp
    ${CMAKE_SOURCE_DIR}/drivers/leds/ledtrig-cpu.cpp)
list(APPEND TOVIX_KERNEL_SOURCES
    ${CMAKE_SOURCE_DIR}/drivers/power/power_supply_core.cpp
    ${CMAKE_SOURCE_DIR}/drivers/power/power_supply_sysfs.cpp
    ${CMAKE_SOURCE_DIR}/drivers/power/power_supply_leds.cpp)
list(APPEND TOVIX_CHECKED_HEADERS tovix/leds.h tovix/led_blink.h tovix/power_supply.h)
# Suite "psyled" runs in the whole-suite boots (nothing of its own needed).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/psyled/psyled_ktest.cpp)
