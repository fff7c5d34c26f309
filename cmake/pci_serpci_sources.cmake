# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The PCI serial boards' driver is listed with the 8250 driver; the USB host
# controllers' firmware hand-off runs as a final PCI fix-up.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/usb/host/pci-quirks.cpp
)
# The serial boards' suite on the software bus (test image only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/serial_pci_ktest.cpp)
