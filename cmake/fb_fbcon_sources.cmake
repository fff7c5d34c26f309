# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The frame-buffer console; its scrollback ring is plain position
# arithmetic and also runs in the host tests.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/video/console/fbcon_softback.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/console/fbcon.cpp
    drivers/video/console/fbcon_map.cpp
    drivers/video/console/fbcon_scroll.cpp
    drivers/video/console/fbcon_cursor.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/fb/fbcon_softback_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fb/fbcon_ktest.cpp
    tests/kernel/fb/fbcon_boot_ktest.cpp
)
