// Private to the PCI core: the device-services functions that enumeration
// and removal call while a function is added or taken away.  The sysfs,
// /proc and ROM files are reached through weak references until they are
// built; their absence is reported as not built.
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
void pci_create_sysfs_dev_files(struct pci_dev *dev);
void pci_remove_sysfs_dev_files(struct pci_dev *dev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);
void pci_cleanup_rom(struct pci_dev *dev);
}
