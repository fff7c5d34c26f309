// Physical slots: one device number of one bus, named by firmware or by a
// hot-plug driver, shown under /sys/bus/pci/slots.  A slot lives while
// references remain; each create that finds an existing slot adds one.
//
// `pci_bus_sem` held for writing guards each bus's `slots` list and the
// functions' `slot` pointers; the last reference is dropped under it too.
#include <tovix/module.h>
#include <tovix/pci_hotplug.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

extern "C" {
struct kset *pci_slots_kset;
}

namespace {

struct pci_slot_attribute {
    struct attribute attr;
    ssize_t (*show)(struct pci_slot *, char *);
    ssize_t (*store)(struct pci_slot *, const char *, size_t);
};

#define to_pci_slot(s) container_of(s, struct pci_slot, kobj)
#define to_pci_slot_attr(s) container_of(s, struct pci_slot_attribute, attr)

ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct pci_slot *slot = to_pci_slot(kobj);
    struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
    return attribute->show ? attribute->show(slot, buf) : -EIO;
}

ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
    struct pci_slot *slot = to_pci_slot(kobj);
    struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
    return attribute->store ? attribute->store(slot, buf, len) : -EIO;
}

const struct sysfs_ops pci_slot_sysfs_ops = {
    .show = pci_slot_attr_show,
    .store = pci_slot_attr_store,
};

ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
    if (slot->number == 0xff)
        return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
    return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Indexed by the speed code; codes 5-7 are the PCI-X modes with ECC, which
// the PCI-X frequency table yields; 8 is no mode at all.
const char *const pci_bus_speed_strings[] = {
    "33 MHz PCI",          // 0x00
    "66 MHz PCI",          // 0x01
    "66 MHz PCI-X",        // 0x02
    "100 MHz PCI-X",       // 0x03
    "133 MHz PCI-X",       // 0x04
    "66 MHz PCI-X ECC",    // 0x05
    "100 MHz PCI-X ECC",   // 0x06
    "133 MHz PCI-X ECC",   // 0x07
    nullptr,               // 0x08
    "66 MHz PCI-X 266",    // 0x09
    "100 MHz PCI-X 266",   // 0x0a
    "133 MHz PCI-X 266",   // 0x0b
    "Unknown AGP",         // 0x0c
    "1x AGP",              // 0x0d
    "2x AGP",              // 0x0e
    "4x AGP",              // 0x0f
    "8x AGP",              // 0x10
    "66 MHz PCI-X 533",    // 0x11
    "100 MHz PCI-X 533",   // 0x12
    "133 MHz PCI-X 533",   // 0x13
    "2.5 GT/s PCIe",       // 0x14
    "5.0 GT/s PCIe",       // 0x15
    "8.0 GT/s PCIe",       // 0x16
};

ssize_t bus_speed_read(unsigned char speed, char *buf)
{
    const char *speed_string = "Unknown";
    if (speed < sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]) && pci_bus_speed_strings[speed])
        speed_string = pci_bus_speed_strings[speed];
    return sprintf(buf, "%s\n", speed_string);
}

ssize_t max_speed_read_file(struct pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

void pci_slot_release(struct kobject *kobj)
{
    struct pci_slot *slot = to_pci_slot(kobj);
    dev_dbg(&slot->bus->dev, "dev %02x, released physical slot %s\n", slot->number, pci_slot_name(slot));
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list)
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = nullptr;
    list_del(&slot->list);
    kfree(slot);
}

struct pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

struct attribute *pci_slot_default_attrs[] = {
    &pci_slot_attr_address.attr,
    &pci_slot_attr_max_speed.attr,
    &pci_slot_attr_cur_speed.attr,
    nullptr,
};

struct kobj_type pci_slot_ktype = {
    .release = pci_slot_release,
    .sysfs_ops = &pci_slot_sysfs_ops,
    .default_attrs = pci_slot_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// `name`, or `name`-1, `name`-2 ... if a slot of that name exists.
char *make_slot_name(const char *name)
{
    size_t len = strlen(name) + 2;
    size_t max = 1;
    int dup = 1;
    char *new_name = static_cast<char *>(kmalloc(len, GFP_KERNEL_CTX));
    if (!new_name)
        return nullptr;
    strcpy(new_name, name);
    for (;;) {
        struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
        if (!dup_slot)
            break;
        kobject_put(dup_slot);
        if (dup == (int)max) {
            // One more digit.
            len++;
            max *= 10;
            kfree(new_name);
            new_name = static_cast<char *>(kmalloc(len, GFP_KERNEL_CTX));
            if (!new_name)
                return nullptr;
        }
        snprintf(new_name, len, "%s-%d", name, dup++);
    }
    return new_name;
}

int rename_slot(struct pci_slot *slot, const char *name)
{
    char *slot_name = make_slot_name(name);
    if (!slot_name)
        return -ENOMEM;
    int result = kobject_rename(&slot->kobj, slot_name);
    kfree(slot_name);
    return result;
}

struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
    struct pci_slot *slot;
    list_for_each_entry(slot, &parent->slots, list)
        if (slot->number == slot_nr) {
            kobject_get(&slot->kobj);
            return slot;
        }
    return nullptr;
}

} // namespace

extern "C" {

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name, struct hotplug_slot *hotplug)
{
    struct pci_dev *dev;
    struct pci_slot *slot;
    int err = 0;
    char *slot_name = nullptr;

    down_write(&pci_bus_sem);

    if (slot_nr == -1)
        goto placeholder;

    // A hot-plug driver may take over a slot that firmware named before.
    slot = get_slot(parent, slot_nr);
    if (slot) {
        if (hotplug) {
            if (slot->hotplug) {
                err = -EBUSY;
                goto err;
            }
            if (strcmp(pci_slot_name(slot), name)) {
                err = rename_slot(slot, name);
                if (err)
                    goto err;
            }
        }
        goto out;
    }

placeholder:
    slot = static_cast<struct pci_slot *>(kzalloc(sizeof(*slot), GFP_KERNEL_CTX));
    if (!slot) {
        err = -ENOMEM;
        goto err_unlocked_free;
    }
    slot->bus = parent;
    slot->number = (unsigned char)slot_nr;
    slot->kobj.kset = pci_slots_kset;

    slot_name = make_slot_name(name);
    if (!slot_name) {
        err = -ENOMEM;
        kfree(slot);
        slot = nullptr;
        goto err_unlocked_free;
    }
    err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    kfree(slot_name);
    if (err) {
        // The release frees the slot; it must find it on a list.
        INIT_LIST_HEAD(&slot->list);
        kobject_put(&slot->kobj);
        slot = nullptr;
        goto err_unlocked_free;
    }

    INIT_LIST_HEAD(&slot->list);
    list_add(&slot->list, &parent->slots);

    list_for_each_entry(dev, &parent->devices, bus_list)
        if ((int)PCI_SLOT(dev->devfn) == slot_nr)
            dev->slot = slot;

    dev_dbg(&parent->dev, "dev %02x, created physical slot %s\n", slot_nr, pci_slot_name(slot));

out:
    up_write(&pci_bus_sem);
    return slot;

err:
    kobject_put(&slot->kobj);
err_unlocked_free:
    up_write(&pci_bus_sem);
    return static_cast<struct pci_slot *>(ERR_PTR(err));
}

void pci_destroy_slot(struct pci_slot *slot)
{
    dev_dbg(&slot->bus->dev, "dev %02x, dec refcount to %d\n", slot->number,
            atomic_read(&slot->kobj.kref.refcount) - 1);
    down_write(&pci_bus_sem);
    kobject_put(&slot->kobj);
    up_write(&pci_bus_sem);
}

void pci_hp_create_module_link(struct pci_slot *pci_slot)
{
    // The driver's directory in /sys/module, when it has one (a loaded
    // module, or built-in code with parameters).
    struct hotplug_slot *slot = pci_slot->hotplug;
    if (!slot || !slot->ops || !slot->ops->mod_name)
        return;
    struct kobject *kobj = kset_find_obj(module_kset, slot->ops->mod_name);
    if (!kobj)
        return;
    int ret = sysfs_create_link(&pci_slot->kobj, kobj, "module");
    if (ret)
        dev_err(&pci_slot->bus->dev, "Error creating sysfs link (%d)\n", ret);
    kobject_put(kobj);
}

void pci_hp_remove_module_link(struct pci_slot *slot) { sysfs_remove_link(&slot->kobj, "module"); }

} // extern "C"

namespace {

int pci_slot_init(void)
{
    struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
    pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
    if (!pci_slots_kset) {
        pr_err("PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}

} // namespace

// Before acpi_init (subsys level), whose PCI roots register their slots.
arch_initcall(pci_slot_init);
