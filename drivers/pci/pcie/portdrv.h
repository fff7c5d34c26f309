// Shared inside the PCI Express port services.
#pragma once

#include <tovix/pci.h>

extern "C" {

// Merges one driver's recovery vote into the running result.
pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t new_);

} // extern "C"
