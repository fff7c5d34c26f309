# AGP mode negotiation and the AGP 3.5 isochronous set-up.  The rules and
# the split are pure arithmetic over register values, shared with the host
# tests; the units around them read and write the devices.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/mode.cpp
    drivers/char/agp/isoch.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/char/agp/mode_calc.cpp
    drivers/char/agp/isoch_calc.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/agpmode/mode_calc_test.cpp
    tests/host/agpmode/isoch_calc_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/swbus/agpmode_ktest.cpp
)
