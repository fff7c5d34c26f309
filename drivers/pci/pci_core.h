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
// Configuration space as user space sees it (the sysfs "config" file and
// the /proc/bus/pci files): how much a reader may read, and copies between
// a buffer and [off, off + count) with the widest aligned accesses.
loff_t config_read_limit(struct pci_dev *dev, bool privileged);
void config_copy_out(struct pci_dev *dev, u8 *data, loff_t off, size_t count);
void config_copy_in(struct pci_dev *dev, const u8 *data, loff_t off, size_t count);
extern const struct attribute_group pci_dev_attr_group;
extern const struct attribute_group pci_dev_hp_attr_group;
extern const struct attribute_group pci_dev_vga_attr_group;
extern const struct attribute_group sriov_dev_attr_group;
extern const struct attribute_group pci_bus_rescan_group;
extern const struct attribute_group *pcibus_groups[];
