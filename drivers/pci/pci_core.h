// Private to the PCI core: the device-services functions that enumeration
// and removal call while a function is added or taken away, and the
// attribute groups that the PCI bus type and the pci_bus class attach.
#pragma once

#include <tovix/pci.h>

extern "C" {
void pci_reassigndev_resource_alignment(struct pci_dev *dev);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
void pci_pm_init(struct pci_dev *dev);
void pci_configure_ari(struct pci_dev *dev);
void pci_enable_acs(struct pci_dev *dev);
void pci_pme_active(struct pci_dev *dev, bool enable);
}

// drivers/pci/pci-sysfs.cpp
extern const struct attribute_group pci_dev_attr_group;
extern const struct attribute_group pci_dev_hp_attr_group;
extern const struct attribute_group pci_dev_vga_attr_group;
extern const struct attribute_group sriov_dev_attr_group;
extern const struct attribute_group pci_bus_rescan_group;
extern const struct attribute_group *pcibus_groups[];
