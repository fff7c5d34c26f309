# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The software PCI bus and its smoke suite live in the test image only.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/swbus/swbus.cpp
    tests/kernel/swbus/swb_bus_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pci_swbus.h)
# The CompactPCI hot-swap engine, for board drivers outside the system.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pci/hotplug/cpci_hotplug_core.cpp
    drivers/pci/hotplug/cpci_hotplug_pci.cpp
)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/swb_cpci_ktest.cpp)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pci_hotplug_cpci.h)
# The O2 Micro SD host set-up, for the SD host PCI driver outside the system.
list(APPEND TOVIX_KERNEL_SOURCES drivers/mmc/host/sdhci-pci-o2micro.cpp)
