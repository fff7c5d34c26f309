// The VGA arbiter: every VGA-class PCI device answers the same legacy I/O
// ports and the 0xA0000 memory window, so only one may decode them at a
// time.  The arbiter keeps the list of those devices, knows which one owns
// (decodes) the legacy ranges and which one holds them locked, and moves
// the decoding on request by switching the devices' command-register
// enables and the VGA forwarding bit of the bridges above them.
//
// Kernel drivers bracket legacy accesses with vga_get()/vga_put() (or
// vga_tryget()); user space does the same through /dev/vga_arbiter.  A
// NULL device means the default (boot) device; with none, the three calls
// do nothing and return 0.  Locks nest by count per resource; ownership is
// never given back on release, only taken by the next request that needs
// it.  vga_get() may sleep; vga_tryget() and vga_put() never do.
#pragma once

#include <tovix/types.h>

struct pci_dev;

// Resource bits.  Only the legacy bits are arbitrated; the normal bits ask
// for the device's own I/O or memory decoding to be enabled as well.
constexpr unsigned int VGA_RSRC_NONE = 0x00;
constexpr unsigned int VGA_RSRC_LEGACY_IO = 0x01;
constexpr unsigned int VGA_RSRC_LEGACY_MEM = 0x02;
constexpr unsigned int VGA_RSRC_LEGACY_MASK = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
constexpr unsigned int VGA_RSRC_NORMAL_IO = 0x04;
constexpr unsigned int VGA_RSRC_NORMAL_MEM = 0x08;

extern "C" {

// 0 once acquired; -ENODEV for a device the arbiter does not list; -EINTR
// when `interruptible` and a signal is pending while it has to wait.  An
// uninterruptible wait ends only with the resources or the device's
// removal.  May sleep.
int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible);
// 0 once acquired; -EBUSY when another device holds a conflicting lock;
// -ENODEV.  Never sleeps.
int vga_tryget(struct pci_dev *pdev, unsigned int rsrc);
// Drops one lock count per resource bit; wakes waiters when a lock ends.
void vga_put(struct pci_dev *pdev, unsigned int rsrc);

// A kernel driver says which legacy ranges its device still decodes.
void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes);

// A driver's hooks: irq_set_state(cookie, enable) around decode changes of
// its device; set_vga_decode(cookie, single) returns the resource bits the
// device still decodes (single: it is the only VGA device).  0 or -ENODEV.
int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
                        unsigned int (*set_vga_decode)(void *cookie, bool single));

// The default (boot) VGA device, or NULL.  No reference is taken for the
// caller.
struct pci_dev *vga_default_device(void);
// Makes `pdev` (may be NULL) the default, taking a PCI reference on it and
// dropping the old default's.
void vga_set_default_device(struct pci_dev *pdev);

} // extern "C"
