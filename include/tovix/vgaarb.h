// The VGA arbiter (declarations the frame buffer core needs until the
// arbiter's own header arrives).
#pragma once

struct pci_dev;

extern "C" {
// The VGA device the firmware booted on, or null when none is known.
struct pci_dev *vga_default_device(void);
}
