# ---- The hibernation image in memory (suite "snapshot",
# tests/kernel/power/snapshot_ktest.cpp): frame classes, bitmaps over the
# zone edges, preallocation against image_size, the copy and its stream
# read back, a stream loaded into place with its backup chains, the
# temporary page tables of the switch, and the whole round through the
# switch.  Boots of its own: one with high memory, one without.
tovix_boot_test(kernel.snapshot MEMORY 1280M TIMEOUT 300
    APPEND "${TOVIX_TEST_CONSOLE} ktest=snapshot snapshot_highmem")
tovix_boot_test(kernel.snapshot.lowmem TIMEOUT 300 APPEND "${TOVIX_TEST_CONSOLE} ktest=snapshot")
