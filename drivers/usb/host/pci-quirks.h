// USB host controllers on PCI taken from the firmware before any USB
// driver binds, and the register switches controller drivers share.
#pragma once

#include <tovix/pci.h>

// The AMD south bridges whose USB controllers need work-arounds.
enum amd_chipset_gen {
    NOT_AMD_CHIPSET = 0,
    AMD_CHIPSET_SB600,
    AMD_CHIPSET_SB700,
    AMD_CHIPSET_SB800,
    AMD_CHIPSET_HUDSON2,
    AMD_CHIPSET_BOLTON,
    AMD_CHIPSET_YANGTZE,
    AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_type {
    enum amd_chipset_gen gen;
    u8 rev;
};

extern "C" {
// The final fix-up of every function of class 0x0C03xx.
void quirk_usb_early_handoff(struct pci_dev *pdev);

// 1 when the controller at I/O `base` was not cleanly suspended and got a
// full reset, else 0.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);

// Intel xHCI: route the switchable ports to xHCI, or back to EHCI.
void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev);
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev);

// The AMD chipset record, probed once and shared by every controller
// driver that asks: 1 when the PLL work-around applies.  Each call counts
// a user; usb_amd_dev_put() drops one, the last drops the devices.
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
// Nested: the first disable and the last enable act.
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
bool usb_amd_hang_symptom_quirk(void);
bool usb_amd_prefetch_quirk(void);
int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev);
void sb800_prefetch(struct device *dev, int on);
}
