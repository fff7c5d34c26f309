// Bus-level services around enumeration: the address windows a bus or host
// bridge forwards, allocation from them, CPU/bus address translation, the
// step that makes scanned functions visible to drivers, and the subtree walk.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include "pci_core.h"


namespace {

constexpr struct pci_bus_region pci_32_bit = {0, 0xffffffffull};
constexpr struct pci_bus_region pci_64_bit = {0, ~0ull};
constexpr struct pci_bus_region pci_high = {0x100000000ull, ~0ull};

bool region_contains(const struct pci_bus_region *r1, const struct pci_bus_region *r2)
{
    return r1->start <= r2->start && r1->end >= r2->end;
}

// The window's bus range, clipped to `region`, in CPU addresses; an empty
// clip gives an empty window.
void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res, const struct pci_bus_region *region)
{
    struct pci_bus_region r;
    pcibios_resource_to_bus(bus, &r, res);
    if (r.start < region->start)
        r.start = region->start;
    if (r.end > region->end)
        r.end = region->end;
    if (r.end < r.start)
        res->end = res->start - 1;
    else
        pcibios_bus_to_resource(bus, res, &r);
}

int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                              resource_size_t min, unsigned long type_mask, resource_alignf alignf,
                              void *alignf_data, const struct pci_bus_region *region)
{
    struct resource *r;
    int i;
    type_mask |= IORESOURCE_TYPE_BITS;
    pci_bus_for_each_resource(bus, r, i) {
        if (!r)
            continue;
        if ((res->flags ^ r->flags) & type_mask)
            continue;
        // A non-prefetchable BAR never goes into a prefetchable window.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        struct resource avail = *r;
        pci_clip_resource_to_region(bus, &avail, region);
        resource_size_t min_used = avail.start ? avail.start : min;
        resource_size_t max = avail.end;
        int ret = allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data);
        if (ret == 0)
            return 0;
    }
    return -ENOMEM;
}

} // namespace

extern "C" {

void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
    auto *window =
        static_cast<struct pci_host_bridge_window *>(kzalloc(sizeof(struct pci_host_bridge_window), GFP_KERNEL_CTX));
    if (!window) {
        pr_err("PCI: can't add host bridge window %pR\n", res);
        return;
    }
    window->res = res;
    window->offset = offset;
    list_add_tail(&window->list, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(struct list_head *resources)
{
    struct pci_host_bridge_window *window, *tmp;
    list_for_each_entry_safe(window, tmp, resources, list) {
        list_del(&window->list);
        kfree(window);
    }
}

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
    auto *bus_res = static_cast<struct pci_bus_resource *>(kzalloc(sizeof(struct pci_bus_resource), GFP_KERNEL_CTX));
    if (!bus_res) {
        dev_err(&bus->dev, "can't add %pR resource\n", res);
        return;
    }
    bus_res->res = res;
    bus_res->flags = flags;
    list_add_tail(&bus_res->list, &bus->resources);
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
    if (n < PCI_BRIDGE_RESOURCE_NUM)
        return bus->resource[n];
    n -= PCI_BRIDGE_RESOURCE_NUM;
    struct pci_bus_resource *bus_res;
    list_for_each_entry(bus_res, &bus->resources, list) {
        if (n-- == 0)
            return bus_res->res;
    }
    return nullptr;
}

void pci_bus_remove_resources(struct pci_bus *bus)
{
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        bus->resource[i] = nullptr;
    struct pci_bus_resource *bus_res, *tmp;
    list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
        list_del(&bus_res->list);
        kfree(bus_res);
    }
}

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
    struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
    struct pci_host_bridge_window *window;
    resource_size_t offset = 0;
    list_for_each_entry(window, &bridge->windows, list) {
        if (resource_contains(window->res, res)) {
            offset = window->offset;
            break;
        }
    }
    region->start = res->start - offset;
    region->end = res->end - offset;
}

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
    struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
    struct pci_host_bridge_window *window;
    resource_size_t offset = 0;
    list_for_each_entry(window, &bridge->windows, list) {
        if (resource_type(res) != resource_type(window->res))
            continue;
        struct pci_bus_region bus_region = {window->res->start - window->offset,
                                            window->res->end - window->offset};
        if (region_contains(&bus_region, region)) {
            offset = window->offset;
            break;
        }
    }
    res->start = region->start + offset;
    res->end = region->end + offset;
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask,
                           resource_size_t (*alignf)(void *data, const struct resource *res, resource_size_t size,
                                                     resource_size_t align),
                           void *alignf_data)
{
    if (res->flags & IORESOURCE_MEM_64) {
        int rc = pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_high);
        if (rc == 0)
            return 0;
        return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_64_bit);
    }
    return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_32_bit);
}

struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
    if (bus)
        get_device(&bus->dev);
    return bus;
}

void pci_bus_put(struct pci_bus *bus)
{
    if (bus)
        put_device(&bus->dev);
}

void pci_bus_add_device(struct pci_dev *dev)
{
    pci_fixup_device(pci_fixup_final, dev);
    pci_create_sysfs_dev_files(dev);
    pci_proc_attach_device(dev);
    dev->match_driver = true;
    if (dev->dev.bus) {
        int retval = device_attach(&dev->dev);
        WARN_ON(retval < 0);
    }
    dev->is_added = 1;
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->is_added)
            continue;
        pci_bus_add_device(dev);
    }
    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *child = dev->subordinate;
        if (child)
            pci_bus_add_devices(child);
    }
}

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
    struct pci_dev *dev;
    struct pci_bus *bus;
    struct list_head *next;
    int retval;

    bus = top;
    down_read(&pci_bus_sem);
    next = top->devices.next;
    for (;;) {
        if (next == &bus->devices) {
            // End of a bus: back up to the bridge that led here.
            if (bus == top)
                break;
            next = bus->self->bus_list.next;
            bus = bus->self->bus;
            continue;
        }
        dev = list_entry(next, struct pci_dev, bus_list);
        if (dev->subordinate) {
            next = dev->subordinate->devices.next;
            bus = dev->subordinate;
        } else {
            next = dev->bus_list.next;
        }
        retval = cb(dev, userdata);
        if (retval)
            break;
    }
    up_read(&pci_bus_sem);
}

} // extern "C"
