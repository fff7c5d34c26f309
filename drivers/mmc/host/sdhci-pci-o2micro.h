// O2 Micro SD host controller set-up, for the SD host PCI driver that
// takes such a function over (that driver and the SD host core lie outside
// this system).  The operations write each chip's vendor programme into
// the function's configuration space, bracketed by clearing and setting the
// lock bit of byte 0xD3, and set a quirk per slot from the controller's
// registers.  Only the fields below are read or written here; the records'
// other members are the caller's.
#pragma once

#include <tovix/compiler.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/types.h>

// The host core's record of one slot's controller.
struct sdhci_host {
    void __iomem *ioaddr; // the mapped register window
    u32 quirks;
};

// Set when register 0x110 of the window has bit 0 on the chips that need it.
#define SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12 0x10000000u

struct sdhci_pci_chip;

struct sdhci_pci_slot {
    struct sdhci_pci_chip *chip;
    struct sdhci_host *host;
};

struct sdhci_pci_chip {
    struct pci_dev *pdev;
    unsigned int quirks;
    unsigned int quirks2;
    bool allow_runtime_pm;
    const void *fixes;
    int num_slots;
    struct sdhci_pci_slot *slots[8];
};

// The device ids the operations act on (the caller matches the vendor).
#define PCI_DEVICE_ID_O2_8220 0x8220
#define PCI_DEVICE_ID_O2_8221 0x8221
#define PCI_DEVICE_ID_O2_8320 0x8320
#define PCI_DEVICE_ID_O2_8321 0x8321
#define PCI_DEVICE_ID_O2_SDS0 0x8420
#define PCI_DEVICE_ID_O2_SDS1 0x8421
#define PCI_DEVICE_ID_O2_FUJIN2 0x8520
#define PCI_DEVICE_ID_O2_SEABIRD0 0x8620
#define PCI_DEVICE_ID_O2_SEABIRD1 0x8621

extern "C" {

// Once per controller function, before its slots are set up: 0, or the
// status of the configuration read that failed.
int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip);
// Once per slot, with the slot's host record and window in place: 0.
int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot);
// FUJIN2's own programme: the status of the first failed read, else that
// of its last write.
int sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip);
// On system resume: the chip programme again; always 0.
int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip);

} // extern "C"
