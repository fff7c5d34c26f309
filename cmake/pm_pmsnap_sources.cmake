# The hibernation image: memory bitmaps, preallocation, the copy and its
# page stream, the loader that takes a stream back (kernel/power), the
# frames never saved, and the processor's save and switch (arch/x86/power).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/snapshot.cpp
    arch/x86/power/hibernate_32.cpp
    arch/x86/power/hibernate_asm_32.S
)
# The nosave regions are registered from the memory map code, which the
# host tests build too.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/power/nosave.cpp
)
# The "snapshot" suite (test images only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/power/snapshot_ktest.cpp)
# The nosave regions the memory map gives, over fake maps.
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/nosave_regions_test.cpp)
