// Removal and rescan on the pc and q35 device sets
// (cmake/pci_pcires_tests.cmake): a removed bridge comes back with the
// function behind it and with the addresses firmware gave them, still held
// in their registers; a BAR moved onto a range already claimed is placed
// anew and written to the function; a fixed BAR that cannot be claimed
// stays where it is, unclaimed (pc's legacy IDE; q35 has none).
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>

namespace {

struct saved_res {
    resource_size_t start, end;
    unsigned long flags;
};

void save_resources(struct pci_dev *dev, saved_res *out)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        out[i] = {dev->resource[i].start, dev->resource[i].end, dev->resource[i].flags};
}

void rescan_root(struct pci_bus *root)
{
    pci_lock_rescan_remove();
    pci_rescan_bus(root);
    pci_unlock_rescan_remove();
}

struct pci_dev *get_fn(unsigned int bus, unsigned int devfn) { return pci_get_domain_bus_and_slot(0, bus, devfn); }

// The first function of `bus` with these IDs, referenced.
struct pci_dev *find_on_bus(struct pci_bus *bus, u16 vendor, u16 device)
{
    struct pci_dev *dev, *found = nullptr;
    down_read(&pci_bus_sem);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->vendor == vendor && dev->device == device) {
            found = pci_dev_get(dev);
            break;
        }
    }
    up_read(&pci_bus_sem);
    return found;
}

// Every BAR and window that was claimed is claimed again, at the same place.
void expect_same_claims(ktest *t, struct pci_dev *dev, const saved_res *before, const bool *was_claimed)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!was_claimed[i])
            continue;
        const struct resource *r = &dev->resource[i];
        KT_EXPECT_EQ(t, r->start, before[i].start);
        KT_EXPECT_EQ(t, r->end, before[i].end);
        KT_EXPECT(t, r->parent != nullptr);
    }
}

void pci_rescan_brings_bridge_back(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    struct pci_dev *bridge = root ? find_on_bus(root, 0x1b36, 0x0001) : nullptr;
    struct pci_dev *edu = bridge && bridge->subordinate ? find_on_bus(bridge->subordinate, 0x1234, 0x11e8) : nullptr;
    KT_EXPECT(t, root && bridge && edu);
    if (!root || !bridge || !edu) {
        pci_dev_put(edu);
        pci_dev_put(bridge);
        return;
    }
    unsigned int bridge_devfn = bridge->devfn, edu_devfn = edu->devfn;
    unsigned int busnr = edu->bus->number;
    saved_res bridge_before[PCI_NUM_RESOURCES], edu_before[PCI_NUM_RESOURCES];
    bool bridge_claimed[PCI_NUM_RESOURCES], edu_claimed[PCI_NUM_RESOURCES];
    save_resources(bridge, bridge_before);
    save_resources(edu, edu_before);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        bridge_claimed[i] = bridge->resource[i].parent != nullptr;
        edu_claimed[i] = edu->resource[i].parent != nullptr;
    }
    KT_EXPECT(t, edu_claimed[0]);
    KT_EXPECT(t, bridge_claimed[PCI_BRIDGE_RESOURCES + 1]);
    pci_dev_put(edu);
    pci_dev_put(bridge);

    pci_stop_and_remove_bus_device_locked(bridge);
    KT_EXPECT(t, pci_find_bus(0, (int)busnr) == nullptr);
    struct pci_dev *gone = get_fn(0, bridge_devfn);
    KT_EXPECT(t, gone == nullptr);
    pci_dev_put(gone);
    // The window and the BAR left the tree with their functions.
    struct resource *holder = lookup_resource(&iomem_resource, edu_before[0].start);
    KT_EXPECT(t, holder == nullptr);

    rescan_root(root);

    bridge = get_fn(0, bridge_devfn);
    edu = get_fn(busnr, edu_devfn);
    KT_EXPECT(t, bridge && edu);
    if (!bridge || !edu) {
        pci_dev_put(bridge);
        pci_dev_put(edu);
        return;
    }
    KT_EXPECT(t, bridge->subordinate != nullptr && bridge->subordinate == edu->bus);
    KT_EXPECT(t, bridge->is_added && edu->is_added);
    KT_EXPECT(t, device_is_registered(&bridge->dev) && device_is_registered(&edu->dev));
    expect_same_claims(t, bridge, bridge_before, bridge_claimed);
    expect_same_claims(t, edu, edu_before, edu_claimed);
    // The edu's BAR lies inside the bridge's window, and the function
    // answers there.
    KT_EXPECT(t, edu->resource[0].parent == &bridge->resource[PCI_BRIDGE_RESOURCES + 1]);
    u32 bar0;
    pci_read_config_dword(edu, PCI_BASE_ADDRESS_0, &bar0);
    KT_EXPECT_EQ(t, bar0 & PCI_BASE_ADDRESS_MEM_MASK, edu->resource[0].start);
    pci_dev_put(edu);
    pci_dev_put(bridge);
}

// An emptied bus behind a bridge is rescanned, as a bus and through its
// bridge: the function comes back inside the window it had, and the bridge
// is enabled and masters afterwards.
void pci_rescan_emptied_bus(ktest *t)
{
    for (int through_bridge = 0; through_bridge < 2; through_bridge++) {
        struct pci_bus *root = pci_find_bus(0, 0);
        struct pci_dev *bridge = root ? find_on_bus(root, 0x1b36, 0x0001) : nullptr;
        struct pci_dev *edu =
            bridge && bridge->subordinate ? find_on_bus(bridge->subordinate, 0x1234, 0x11e8) : nullptr;
        KT_EXPECT(t, bridge && edu);
        if (!bridge || !edu) {
            pci_dev_put(edu);
            pci_dev_put(bridge);
            return;
        }
        struct pci_bus *bus = bridge->subordinate;
        unsigned int edu_devfn = edu->devfn;
        resource_size_t start = edu->resource[0].start, end = edu->resource[0].end;
        pci_dev_put(edu);

        pci_stop_and_remove_bus_device_locked(edu);
        KT_EXPECT(t, list_empty(&bus->devices));

        pci_lock_rescan_remove();
        if (through_bridge)
            pci_rescan_bus_bridge_resize(bridge);
        else
            pci_rescan_bus(bus);
        pci_unlock_rescan_remove();

        edu = get_fn(bus->number, edu_devfn);
        KT_EXPECT(t, edu != nullptr);
        if (edu) {
            KT_EXPECT_EQ(t, edu->resource[0].start, start);
            KT_EXPECT_EQ(t, edu->resource[0].end, end);
            KT_EXPECT(t, edu->resource[0].parent == &bridge->resource[PCI_BRIDGE_RESOURCES + 1]);
            KT_EXPECT(t, edu->is_added);
            pci_dev_put(edu);
        }
        if (through_bridge) {
            u16 cmd;
            pci_read_config_word(bridge, PCI_COMMAND, &cmd);
            KT_EXPECT(t, cmd & PCI_COMMAND_MASTER);
            KT_EXPECT(t, cmd & PCI_COMMAND_MEMORY);
        }
        pci_dev_put(bridge);
    }
}

bool overlaps(const struct resource *a, resource_size_t start, resource_size_t end)
{
    return a->start <= end && start <= a->end;
}

void pci_rescan_reassigns_conflicting_bar(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    struct pci_dev *edu = root ? find_on_bus(root, 0x1234, 0x11e8) : nullptr;
    struct pci_dev *testdev = root ? find_on_bus(root, 0x1b36, 0x0005) : nullptr;
    KT_EXPECT(t, root && edu && testdev);
    if (!root || !edu || !testdev) {
        pci_dev_put(edu);
        pci_dev_put(testdev);
        return;
    }
    unsigned int devfn = testdev->devfn;
    saved_res before[PCI_NUM_RESOURCES];
    save_resources(testdev, before);
    resource_size_t taken = edu->resource[0].start;
    pci_dev_put(testdev);

    pci_stop_and_remove_bus_device_locked(testdev);
    // The function keeps answering at what its registers say: point its
    // first BAR into the edu's, with memory decoding off meanwhile.
    u32 cmd;
    raw_pci_read(0, 0, devfn, PCI_COMMAND, 2, &cmd);
    raw_pci_write(0, 0, devfn, PCI_COMMAND, 2, cmd & ~PCI_COMMAND_MEMORY);
    raw_pci_write(0, 0, devfn, PCI_BASE_ADDRESS_0, 4, (u32)taken);

    rescan_root(root);

    testdev = get_fn(0, devfn);
    KT_EXPECT(t, testdev != nullptr);
    if (!testdev) {
        pci_dev_put(edu);
        return;
    }
    struct resource *r = &testdev->resource[0];
    KT_EXPECT(t, r->parent != nullptr);
    KT_EXPECT_EQ(t, resource_size(r), before[0].end - before[0].start + 1);
    KT_EXPECT(t, !overlaps(&edu->resource[0], r->start, r->end));
    KT_EXPECT(t, !(r->flags & IORESOURCE_UNSET));
    KT_EXPECT_EQ(t, r->start & (resource_size(r) - 1), 0);
    u32 bar0;
    pci_read_config_dword(testdev, PCI_BASE_ADDRESS_0, &bar0);
    KT_EXPECT_EQ(t, bar0 & PCI_BASE_ADDRESS_MEM_MASK, r->start);
    // The other BARs had nothing in their way.
    for (int i = 1; i <= 2; i++) {
        KT_EXPECT_EQ(t, testdev->resource[i].start, before[i].start);
        KT_EXPECT(t, testdev->resource[i].parent != nullptr);
    }
    // The edu kept its place.
    KT_EXPECT_EQ(t, edu->resource[0].start, taken);

    // Decoding comes back on request, and only for claimed BARs.
    KT_EXPECT_EQ(t, pci_enable_resources(testdev, 1 << 0), 0);
    u16 cmd16;
    pci_read_config_word(testdev, PCI_COMMAND, &cmd16);
    KT_EXPECT(t, cmd16 & PCI_COMMAND_MEMORY);
    pci_dev_put(testdev);
    pci_dev_put(edu);
}

void pci_rescan_leaves_immovable_bar(ktest *t)
{
    struct pci_bus *root = pci_find_bus(0, 0);
    struct pci_dev *ide = root ? find_on_bus(root, 0x8086, 0x7010) : nullptr;
    if (!ide) {
        pr_info("pci_rescan: no legacy IDE function here\n");
        return;
    }
    unsigned int devfn = ide->devfn;
    KT_EXPECT(t, ide->resource[2].flags & IORESOURCE_PCI_FIXED);
    KT_EXPECT_EQ(t, ide->resource[2].start, 0x170);
    KT_EXPECT(t, ide->resource[2].parent != nullptr);
    pci_dev_put(ide);

    pci_stop_and_remove_bus_device_locked(ide);
    struct resource *busy = request_region(0x170, 8, "rescan-test");
    KT_EXPECT(t, busy != nullptr);

    rescan_root(root);

    ide = get_fn(0, devfn);
    KT_EXPECT(t, ide != nullptr);
    if (ide) {
        struct resource *r = &ide->resource[2];
        KT_EXPECT(t, r->parent == nullptr);
        KT_EXPECT_EQ(t, r->start, 0x170);
        KT_EXPECT_EQ(t, r->end, 0x177);
        KT_EXPECT(t, r->flags & IORESOURCE_PCI_FIXED);
        // The other legacy ranges had nothing in their way.
        KT_EXPECT(t, ide->resource[0].parent != nullptr);
        // Once the range is free the BAR can be claimed where it is.
        if (busy)
            release_region(0x170, 8);
        busy = nullptr;
        KT_EXPECT_EQ(t, pci_claim_resource(ide, 2), 0);
        KT_EXPECT(t, r->parent != nullptr);
        pci_dev_put(ide);
    }
    if (busy)
        release_region(0x170, 8);
}

KTEST_SUITE(pci_rescan, KTEST_CASE(pci_rescan_brings_bridge_back), KTEST_CASE(pci_rescan_emptied_bus),
            KTEST_CASE(pci_rescan_reassigns_conflicting_bar), KTEST_CASE(pci_rescan_leaves_immovable_bar));

} // namespace
