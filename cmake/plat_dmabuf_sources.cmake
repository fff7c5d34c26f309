# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# Per-device coherent windows: portable, since the architecture's coherent
# allocator (portable itself) serves a device's window first.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/base/dma-coherent.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/dma-buf.cpp
    drivers/base/dma-mapping.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/dma-buf.h tovix/dma-coherent.h)
# The suites of the one platform boot: the kit's Connection terms, the
# coherent windows and dma-buf.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/kit_ktest.cpp
    tests/kernel/plat/coherent_ktest.cpp
    tests/kernel/plat/dmabuf_ktest.cpp
)
