# The PC's console display drivers: the VGA text console and the dummy
# console, and (until the console core is merged) the stand-ins for the
# console core symbols they link against.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/video/console/vgacon.cpp
    drivers/video/console/dummycon.cpp
)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/video/vgacon_ktest.cpp)
