// USB host controllers on PCI taken from the firmware before any USB
// driver binds, and the register switches controller drivers share.
#pragma once

#include <tovix/pci.h>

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
}
