# The input core with its multitouch and force-feedback libraries, and
# the mouse device (/dev/input/mice, mouseN, psaux).
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/input/input.cpp
    drivers/input/input-mt.cpp
    drivers/input/ff-core.cpp
    drivers/input/mousedev.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/input.h tovix/input_mt.h uapi/tovix/input.h)
# tinput and the "input" and "input_repeat" suites (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/input/tinput.cpp
    tests/kernel/input/input_ktest.cpp
)
