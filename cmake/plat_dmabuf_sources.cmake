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
