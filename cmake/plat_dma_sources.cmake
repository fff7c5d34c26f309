# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The DMA-engine core: the controller and channel registry, the ACPI
# request lines and the CSRT walk (portable: the host tests run it on
# tables of their own).
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/dma/dmaengine.cpp
    drivers/dma/acpi-dma.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/dma/csrt.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/dma/csrt_test.cpp
)
# The suite plat_dma (run in the platform-bus boot, cmake/plat_dma_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/dma_ktest.cpp
)
