# The hibernation image on a swap area: page I/O to the resume device, the
# signature page and map-page chain, and the compressed stream.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/power/block_io.cpp
    kernel/power/swap.cpp
    kernel/power/swap_compress.cpp
)
# Stand-ins for hibernation control and the snapshot until they are built.
if(EXISTS ${CMAKE_SOURCE_DIR}/kernel/power/scaffold_pmswap.cpp)
    list(APPEND TOVIX_KERNEL_SOURCES kernel/power/scaffold_pmswap.cpp)
endif()
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/power/swsusp_ktest.cpp
    tests/kernel/power/tbd_ivshmem_ktest.cpp
)
