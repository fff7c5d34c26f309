# ---- The hibernation image in memory (suite "snapshot",
# tests/kernel/power/snapshot_ktest.cpp): frame classes, bitmaps over the
# zone edges, preallocation against image_size, the copy and its stream
# read back, a stream loaded into place with its backup chains, and the
# temporary page tables of the switch.  A guest with high memory, in a
# boot of its own.
tovix_boot_test(kernel.snapshot MEMORY 1280M TIMEOUT 300 APPEND "${TOVIX_TEST_CONSOLE} ktest=snapshot")
