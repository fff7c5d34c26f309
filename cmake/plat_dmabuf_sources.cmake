# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/base/dma-coherent.cpp
    drivers/base/dma-buf.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/dma-buf.h tovix/dma-coherent.h)
