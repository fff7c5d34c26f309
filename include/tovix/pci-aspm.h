// PCI Express link power management: the hooks the PCI core calls as links
// appear, change power state and go away, and the requests drivers and
// quirks make to keep states off a link.
#pragma once

#include <tovix/pci.h>

// Driver requests (not the link record's state bits).
#define PCIE_LINK_STATE_L0S 1
#define PCIE_LINK_STATE_L1 2
#define PCIE_LINK_STATE_CLKPM 4

extern "C" {

void pcie_aspm_init_link_state(struct pci_dev *pdev);
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
void pcie_aspm_pm_state_change(struct pci_dev *pdev);
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);
void pci_disable_link_state(struct pci_dev *pdev, int state);
void pci_disable_link_state_locked(struct pci_dev *pdev, int state);
void pcie_clear_aspm(struct pci_bus *bus);
void pcie_no_aspm(void);
bool pcie_aspm_support_enabled(void);

} // extern "C"
