# The hibernation image on a swap area: page I/O to the resume device, the
# signature page and map-page chain, and the compressed stream.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/block_io.cpp
    kernel/power/swap.cpp
    kernel/power/swap_compress.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/swsusp_ktest.cpp
    tests/kernel/power/tbd_ivshmem_ktest.cpp
)
