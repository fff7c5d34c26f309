# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Intel host bridges: the AGP chipsets' tables and the integrated
# graphics' translation table with its fake-AGP bridge.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/intel-agp.cpp
    drivers/char/agp/intel-gtt.cpp
)
# The suite of the software-bus boot (test image only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/intelgtt_ktest.cpp)

# ---- The chips QEMU never shows, over made-up configuration spaces and
# register files: both units built again with their outside services
# renamed, so that the fakes of this program meet no other host test's.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/intelgtt/intel_agp_host.cpp
    tests/host/intelgtt/intel_gtt_host.cpp
    tests/host/intelgtt/intelgtt_fake.cpp
    tests/host/intelgtt/intelgtt_test.cpp
)
# Each compiles as an object of its own: the renames must reach no other
# host test's source.
set_property(SOURCE
    ${CMAKE_SOURCE_DIR}/tests/host/intelgtt/intel_agp_host.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/intelgtt/intel_gtt_host.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/intelgtt/intelgtt_fake.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/intelgtt/intelgtt_test.cpp
    APPEND PROPERTY COMPILE_DEFINITIONS TOVIX_INTELGTT_HOST=1)
list(APPEND TOVIX_CHECKED_HEADERS tovix/intel-gtt.h)
