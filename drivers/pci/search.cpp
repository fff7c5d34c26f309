// Look-ups over the hierarchy: buses by number, functions by position or
// by identifiers, and the requester IDs a function's DMA may carry.
// Identifier searches walk the PCI bus type's device list in registration
// order and hand out a reference; bus and slot look-ups hold `pci_bus_sem`.
#include <tovix/bug.h>
#include <tovix/preempt.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/rwsem.h>
#include "pci_core.h"


namespace {

struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr)
{
    if (bus->number == busnr)
        return bus;
    struct pci_bus *tmp;
    list_for_each_entry(tmp, &bus->children, node) {
        struct pci_bus *child = pci_do_find_bus(tmp, busnr);
        if (child)
            return child;
    }
    return nullptr;
}

// Lists and the device model are walked from process context only.
void warn_if_interrupt(void) { WARN_ON(in_interrupt()); }

int match_pci_dev_by_id(struct device *dev, void *data)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    auto *id = static_cast<const struct pci_device_id *>(data);
    if ((id->vendor == PCI_ANY_ID || id->vendor == pdev->vendor) &&
        (id->device == PCI_ANY_ID || id->device == pdev->device) &&
        (id->subvendor == PCI_ANY_ID || id->subvendor == pdev->subsystem_vendor) &&
        (id->subdevice == PCI_ANY_ID || id->subdevice == pdev->subsystem_device) &&
        !((id->class_ ^ pdev->class_) & id->class_mask))
        return 1;
    return 0;
}

struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
    struct device *dev_start = from ? &from->dev : nullptr;
    struct device *dev = bus_find_device(&pci_bus_type, dev_start, const_cast<struct pci_device_id *>(id),
                                         match_pci_dev_by_id);
    struct pci_dev *pdev = dev ? to_pci_dev(dev) : nullptr;
    if (from)
        put_device(&from->dev);
    return pdev;
}

} // namespace

extern "C" {

struct pci_bus *pci_find_bus(int domain, int busnr)
{
    struct pci_bus *bus = nullptr;
    while ((bus = pci_find_next_bus(bus)) != nullptr) {
        if (pci_domain_nr(bus) != domain)
            continue;
        struct pci_bus *tmp_bus = pci_do_find_bus(bus, (unsigned char)busnr);
        if (tmp_bus)
            return tmp_bus;
    }
    return nullptr;
}

struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
    warn_if_interrupt();
    down_read(&pci_bus_sem);
    struct list_head *n = from ? from->node.next : pci_root_buses.next;
    struct pci_bus *b = nullptr;
    if (n != &pci_root_buses)
        b = list_entry(n, struct pci_bus, node);
    up_read(&pci_bus_sem);
    return b;
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
    warn_if_interrupt();
    down_read(&pci_bus_sem);
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->devfn == devfn) {
            get_device(&dev->dev);
            up_read(&pci_bus_sem);
            return dev;
        }
    }
    up_read(&pci_bus_sem);
    return nullptr;
}

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from)
{
    warn_if_interrupt();
    struct pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
    return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
    warn_if_interrupt();
    struct pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
    return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
        if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    }
    return nullptr;
}

int pci_dev_present(const struct pci_device_id *ids)
{
    warn_if_interrupt();
    while (ids->vendor || ids->subvendor || ids->class_mask) {
        struct pci_dev *found = pci_get_dev_by_id(ids, nullptr);
        if (found) {
            put_device(&found->dev);
            return 1;
        }
        ids++;
    }
    return 0;
}

int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data), void *data)
{
    int ret = fn(pdev, PCI_DEVID(pdev->bus->number, pdev->devfn), data);
    if (ret)
        return ret;
    if (pdev->dev_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN) {
        ret = fn(pdev, PCI_DEVID(pdev->bus->number, pdev->dma_alias_devfn), data);
        if (ret)
            return ret;
    }
    for (struct pci_bus *bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
        struct pci_dev *tmp = bus->self;
        if (!tmp)
            continue;
        if (pci_is_pcie(tmp)) {
            switch (pci_pcie_type(tmp)) {
            case PCI_EXP_TYPE_ROOT_PORT:
            case PCI_EXP_TYPE_UPSTREAM:
            case PCI_EXP_TYPE_DOWNSTREAM:
                continue;
            case PCI_EXP_TYPE_PCI_BRIDGE:
                ret = fn(tmp, PCI_DEVID(tmp->subordinate->number, PCI_DEVFN(0, 0)), data);
                if (ret)
                    return ret;
                continue;
            case PCI_EXP_TYPE_PCIE_BRIDGE:
                ret = fn(tmp, PCI_DEVID(tmp->bus->number, tmp->devfn), data);
                if (ret)
                    return ret;
                continue;
            default:
                continue;
            }
        }
        if (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS)
            ret = fn(tmp, PCI_DEVID(tmp->subordinate->number, PCI_DEVFN(0, 0)), data);
        else
            ret = fn(tmp, PCI_DEVID(tmp->bus->number, tmp->devfn), data);
        if (ret)
            return ret;
    }
    return ret;
}

struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev)
{
    if (pci_is_pcie(pdev))
        return nullptr;
    struct pci_dev *tmp = nullptr;
    for (;;) {
        if (pci_is_root_bus(pdev->bus))
            break;
        pdev = pdev->bus->self;
        if (!pci_is_pcie(pdev)) {
            tmp = pdev;
            continue;
        }
        // The first Express bridge met must translate to conventional PCI.
        if (pci_pcie_type(pdev) != PCI_EXP_TYPE_PCI_BRIDGE) {
            WARN_ONCE(1, "unexpected PCI Express bridge type above %s\n", pci_name(pdev));
            return nullptr;
        }
        return pdev;
    }
    return tmp;
}

} // extern "C"
