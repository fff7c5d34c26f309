// What the two halves of "agpgart-intel" share: the PCI driver's entry
// points (the bridge table half) and the host bridge ids whose stolen
// memory is counted the older way (the GTT half).
#pragma once

#include <tovix/pci.h>

constexpr u16 PCI_DEVICE_ID_INTEL_82830_HB = 0x3575;
constexpr u16 PCI_DEVICE_ID_INTEL_82845G_HB = 0x2560;

extern "C" {

int agp_intel_probe(struct pci_dev *pdev, const struct pci_device_id *ent);
void agp_intel_remove(struct pci_dev *pdev);
int agp_intel_resume(struct pci_dev *pdev);

} // extern "C"
