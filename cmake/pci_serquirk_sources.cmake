# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The PCI serial boards' per-device quirk table and hooks.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/tty/serial/8250/8250_pci_quirks.cpp
)
# The quirks' cases on the software PCI bus (test image only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/swbus/serial_quirks_ktest.cpp
)
