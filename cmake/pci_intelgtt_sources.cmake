# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Intel host bridges: the AGP chipsets' tables and the integrated
# graphics' translation table with its fake-AGP bridge.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/intel-agp.cpp
    drivers/char/agp/intel-gtt.cpp
)
# The suite of the software-bus boot (test image only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/intelgtt_ktest.cpp)
