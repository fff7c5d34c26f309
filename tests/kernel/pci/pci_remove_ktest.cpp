// Removing a bridge takes the functions behind it with it: each leaves its
// bus's list and the device model, its BARs leave the resource tree, the
// bus behind the bridge goes, and the rest of the hierarchy is untouched.
// Its own boot (cmake/pci_tests.cmake): the removal cannot be undone here.
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

int count_functions(struct pci_bus *bus)
{
    int n = 0;
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        n++;
        if (dev->subordinate)
            n += count_functions(dev->subordinate);
    }
    return n;
}

void pci_remove_bridge_subtree(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    struct pci_dev *bridge = pci_get_slot(root, PCI_DEVFN(5, 0));
    struct pci_bus *child = pci_find_bus(0, 1);
    KT_EXPECT(t, bridge != nullptr && child != nullptr && bridge->subordinate == child);
    if (!bridge || !child)
        return;
    struct pci_dev *edu = pci_get_slot(child, PCI_DEVFN(3, 0));
    KT_EXPECT(t, edu != nullptr);
    if (!edu)
        return;
    // Keep the bus and the two functions alive past their removal, to look.
    get_device(&child->dev);
    int before = count_functions(root);
    KT_EXPECT(t, edu->resource[0].parent != nullptr);
    KT_EXPECT(t, device_is_registered(&edu->dev));
    KT_EXPECT(t, device_is_registered(&child->dev));

    pci_stop_and_remove_bus_device_locked(bridge);

    KT_EXPECT_EQ(t, count_functions(root), before - 2);
    KT_EXPECT(t, pci_find_bus(0, 1) == nullptr);
    KT_EXPECT(t, pci_get_slot(root, PCI_DEVFN(5, 0)) == nullptr);
    KT_EXPECT(t, !device_is_registered(&edu->dev));
    KT_EXPECT(t, !device_is_registered(&bridge->dev));
    KT_EXPECT(t, !device_is_registered(&child->dev));
    KT_EXPECT(t, edu->resource[0].parent == nullptr);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        KT_EXPECT(t, bridge->resource[i].parent == nullptr);
    KT_EXPECT(t, bridge->subordinate == nullptr);
    KT_EXPECT(t, !edu->is_added && !bridge->is_added);
    // The edu on bus 0 stays.
    struct pci_dev *other = pci_get_slot(root, PCI_DEVFN(3, 0));
    KT_EXPECT(t, other != nullptr && device_is_registered(&other->dev));
    if (other)
        put_device(&other->dev);
    // A second removal of a removed function does nothing.
    pci_stop_and_remove_bus_device_locked(edu);
    KT_EXPECT_EQ(t, count_functions(root), before - 2);

    put_device(&edu->dev);
    put_device(&bridge->dev);
    put_device(&child->dev);
}

KTEST_SUITE(pci_remove, KTEST_CASE(pci_remove_bridge_subtree));

} // namespace
