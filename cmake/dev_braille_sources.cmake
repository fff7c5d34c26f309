# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The braille prefixes of "console=" and the display's line are portable:
# the host test program builds them too.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/printk/braille_setup.cpp
    drivers/accessibility/braille/braille_line.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/printk/braille.cpp
    drivers/accessibility/braille/braille_console.cpp
)
# The "console=" prefixes, in the host test program (it has the log the
# error goes to).
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/braille/braille_setup_test.cpp
)
# The "braille" suite (test images only; it runs in the whole-suite boots).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/braille/braille_ktest.cpp)
# The interface header compiles on its own.
list(APPEND TOVIX_CHECKED_HEADERS tovix/brl.h)
