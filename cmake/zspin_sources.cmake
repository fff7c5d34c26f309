# zsmalloc (an allocator for modules: the image carries it, no caller
# inside), the pinning of a task's mappings for the co-kernel and the
# raw-frame page-table helpers; their kernel suites.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/zsmalloc.cpp
    mm/oflux_pin.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/zsmalloc_ktest.cpp
    tests/kernel/mm/oflux_pin_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/zsmalloc.h)
