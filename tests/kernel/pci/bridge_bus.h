// The secondary bus of a bridge on the root bus, for suites that want a bus
// the firmware names no slots on.
#pragma once

#include <tovix/pci.h>

// The bus behind the bridge at 00:<slot>.0, or nullptr.
inline struct pci_bus *bus_behind_root_bridge(unsigned int slot)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    struct pci_dev *bridge = root ? pci_get_slot(root, PCI_DEVFN(slot, 0)) : nullptr;
    if (!bridge)
        return nullptr;
    struct pci_bus *bus = bridge->subordinate;
    pci_dev_put(bridge);
    return bus;
}
