# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The 8250 ports' DMA path (receive into a coherent buffer, transmit from
# the line's page, through two slave channels).
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/serial/8250/8250_dma.cpp
)
# The suite swb_8250_dma (run in the software-bus boot, cmake/pci_serdma_tests.cmake).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/swbus/serial_dma_ktest.cpp
)
