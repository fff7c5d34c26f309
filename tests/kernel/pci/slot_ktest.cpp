// Physical slots on the bus behind the pc device set's bridge: unique
// names, references, a hot-plug driver taking over a firmware slot,
// placeholders, the functions' slot pointers and the slot files.  The root
// bus is no place for made-up slots: the firmware names one there for every
// device number (_SUN), and those stay for the whole boot.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include "bridge_bus.h"

namespace {

// What a slot file shows, or "" when there is no such file.
void read_slot_file(struct pci_slot *slot, const char *file, char *buf)
{
    buf[0] = '\0';
    struct kobj_type *ktype = slot->kobj.ktype;
    for (struct attribute **a = ktype->default_attrs; *a; a++) {
        if (strcmp((*a)->name, file))
            continue;
        ssize_t n = ktype->sysfs_ops->show(&slot->kobj, *a, buf);
        if (n < 0)
            buf[0] = '\0';
        return;
    }
}

// The bridge's secondary bus (bridge at 00:05.0, an edu at 03.0 behind it),
// or nullptr.
struct pci_bus *slot_bus() { return bus_behind_root_bridge(5); }

bool slot_listed(const char *name)
{
    struct kobject *k = kset_find_obj(pci_slots_kset, name);
    if (k)
        kobject_put(k);
    return k != nullptr;
}

void pci_slot_unique_names(ktest *t)
{
    struct pci_bus *root = slot_bus();
    KT_EXPECT(t, root && pci_slots_kset);
    if (!root || !pci_slots_kset)
        return;
    // No firmware slot here to hand back instead of a new one.
    KT_EXPECT(t, list_empty(&root->slots));
    // Eleven slots all named "dup": the second is dup-1, the eleventh dup-10.
    static const char *const want[] = {"dup",   "dup-1", "dup-2", "dup-3", "dup-4", "dup-5",
                                       "dup-6", "dup-7", "dup-8", "dup-9", "dup-10"};
    struct pci_slot *slots[11] = {};
    for (int i = 0; i < 11; i++) {
        slots[i] = pci_create_slot(root, 10 + i, "dup", nullptr);
        KT_EXPECT(t, !IS_ERR_OR_NULL(slots[i]));
        if (IS_ERR_OR_NULL(slots[i])) {
            slots[i] = nullptr;
            continue;
        }
        KT_EXPECT_STREQ(t, pci_slot_name(slots[i]), want[i]);
        KT_EXPECT_EQ(t, slots[i]->number, 10 + i);
        KT_EXPECT(t, slot_listed(want[i]));
    }
    // Names are unique across buses: the root bus's firmware slot 7 is "7".
    KT_EXPECT(t, slot_listed("7"));
    struct pci_slot *seven = pci_create_slot(root, 21, "7", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(seven));
    if (!IS_ERR_OR_NULL(seven)) {
        KT_EXPECT_STREQ(t, pci_slot_name(seven), "7-1");
        pci_destroy_slot(seven);
    }
    KT_EXPECT(t, slot_listed("7") && !slot_listed("7-1"));
    for (int i = 0; i < 11; i++)
        if (slots[i])
            pci_destroy_slot(slots[i]);
    for (int i = 0; i < 11; i++)
        KT_EXPECT(t, !slot_listed(want[i]));
    KT_EXPECT(t, list_empty(&root->slots));
}

void pci_slot_references_and_functions(ktest *t)
{
    struct pci_bus *root = slot_bus();
    struct pci_dev *edu = root ? pci_get_slot(root, PCI_DEVFN(3, 0)) : nullptr;
    KT_EXPECT(t, edu != nullptr);
    if (!edu)
        return;
    struct pci_slot *slot = pci_create_slot(root, 3, "fw3", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(slot));
    if (IS_ERR_OR_NULL(slot)) {
        pci_dev_put(edu);
        return;
    }
    KT_EXPECT(t, edu->slot == slot);
    // A second create finds the same slot under its first name.
    struct pci_slot *again = pci_create_slot(root, 3, "other", nullptr);
    KT_EXPECT(t, again == slot);
    KT_EXPECT_STREQ(t, pci_slot_name(slot), "fw3");

    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    if (buf) {
        read_slot_file(slot, "address", buf);
        KT_EXPECT_STREQ(t, buf, "0000:01:03\n");
        // Speed names by code; codes without one show "Unknown".
        static const struct {
            unsigned char code;
            const char *shown;
        } speeds[] = {
            {PCI_SPEED_33MHz, "33 MHz PCI\n"},       {PCI_SPEED_133MHz_PCIX_266, "133 MHz PCI-X 266\n"},
            {AGP_8X, "8x AGP\n"},                    {PCIE_SPEED_2_5GT, "2.5 GT/s PCIe\n"},
            {PCIE_SPEED_8_0GT, "8.0 GT/s PCIe\n"},   {0x17, "Unknown\n"},
            {PCI_SPEED_UNKNOWN, "Unknown\n"},        {0x08, "Unknown\n"},
        };
        unsigned char saved = root->cur_bus_speed;
        for (const auto &s : speeds) {
            root->cur_bus_speed = s.code;
            read_slot_file(slot, "cur_bus_speed", buf);
            KT_EXPECT_STREQ(t, buf, s.shown);
        }
        root->cur_bus_speed = saved;
        read_slot_file(slot, "max_bus_speed", buf);
        KT_EXPECT(t, buf[0] != '\0');
        kfree(buf);
    }

    pci_destroy_slot(again);
    KT_EXPECT(t, slot_listed("fw3"));
    KT_EXPECT(t, edu->slot == slot);
    pci_destroy_slot(slot);
    KT_EXPECT(t, !slot_listed("fw3"));
    KT_EXPECT(t, edu->slot == nullptr);
    pci_dev_put(edu);
}

void pci_slot_hotplug_takes_over(ktest *t)
{
    struct pci_bus *root = slot_bus();
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    // Only compared, never used: the hot-plug core's record.
    static char hotplug_record;
    auto *hp = reinterpret_cast<struct hotplug_slot *>(&hotplug_record);

    struct pci_slot *slot = pci_create_slot(root, 4, "firmware4", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(slot));
    if (IS_ERR_OR_NULL(slot))
        return;
    struct pci_slot *claimed = pci_create_slot(root, 4, "hp4", hp);
    KT_EXPECT(t, claimed == slot);
    KT_EXPECT_STREQ(t, pci_slot_name(slot), "hp4");
    KT_EXPECT(t, slot_listed("hp4") && !slot_listed("firmware4"));
    slot->hotplug = hp; // as the hot-plug core records it

    struct pci_slot *second = pci_create_slot(root, 4, "hp4b", hp);
    KT_EXPECT_EQ(t, PTR_ERR(second), -EBUSY);
    KT_EXPECT_STREQ(t, pci_slot_name(slot), "hp4");

    slot->hotplug = nullptr;
    pci_destroy_slot(claimed);
    pci_destroy_slot(slot);
    KT_EXPECT(t, !slot_listed("hp4"));
}

void pci_slot_placeholder(ktest *t)
{
    struct pci_bus *root = slot_bus();
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    struct pci_slot *ph = pci_create_slot(root, -1, "ph", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(ph));
    if (IS_ERR_OR_NULL(ph))
        return;
    KT_EXPECT_EQ(t, ph->number, 0xff);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    if (buf) {
        read_slot_file(ph, "address", buf);
        KT_EXPECT_STREQ(t, buf, "0000:01\n");
        kfree(buf);
    }
    struct pci_dev *dev;
    list_for_each_entry(dev, &root->devices, bus_list)
        KT_EXPECT(t, dev->slot != ph);
    // A second placeholder is a new slot, not the first one again.
    struct pci_slot *ph2 = pci_create_slot(root, -1, "ph", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(ph2) && ph2 != ph);
    if (!IS_ERR_OR_NULL(ph2)) {
        KT_EXPECT_STREQ(t, pci_slot_name(ph2), "ph-1");
        pci_destroy_slot(ph2);
    }
    pci_destroy_slot(ph);
    KT_EXPECT(t, !slot_listed("ph"));
}

KTEST_SUITE(pci_slot, KTEST_CASE(pci_slot_unique_names), KTEST_CASE(pci_slot_references_and_functions),
            KTEST_CASE(pci_slot_hotplug_takes_over), KTEST_CASE(pci_slot_placeholder));

} // namespace
