# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/hpet.cpp)
# Block registration for /dev/hpet; runs in the whole-suite boots.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/hpet/hpet_dev_ktest.cpp)
