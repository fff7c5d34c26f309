// Sizing and assignment of whole hierarchies: bridge windows are sized
// bottom-up from what lies behind them, the unassigned resources of each bus
// are placed largest alignment first, and when something does not fit the
// windows involved are released and everything is tried again.  Also the
// rescan of a bus.
//
// Callers serialise: boot-time assignment runs before drivers bind, hot plug
// and rescans hold `pci_lock_rescan_remove`.  Every list built here is
// local to one call.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/panic.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/pci.h>

extern "C" {
enum enable_type pci_realloc_enable = undefined;
}

namespace {

struct pci_dev_resource {
    struct list_head list;
    struct resource *res;
    struct pci_dev *dev;
    resource_size_t start;
    resource_size_t end;
    resource_size_t add_size;
    resource_size_t min_align;
    unsigned long flags;
};

void free_list(struct list_head *head)
{
    struct pci_dev_resource *dev_res, *tmp;
    list_for_each_entry_safe(dev_res, tmp, head, list) {
        list_del(&dev_res->list);
        kfree(dev_res);
    }
}

// Entries go at the front: a later entry for the same resource hides an
// earlier one.
int add_to_list(struct list_head *head, struct pci_dev *dev, struct resource *res, resource_size_t add_size,
                resource_size_t min_align)
{
    auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL_CTX));
    if (!tmp) {
        pr_warn("add_to_list: kmalloc() failed!\n");
        return -ENOMEM;
    }
    tmp->res = res;
    tmp->dev = dev;
    tmp->start = res->start;
    tmp->end = res->end;
    tmp->flags = res->flags;
    tmp->add_size = add_size;
    tmp->min_align = min_align;
    list_add(&tmp->list, head);
    return 0;
}

void remove_from_list(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *dev_res, *tmp;
    list_for_each_entry_safe(dev_res, tmp, head, list) {
        if (dev_res->res == res) {
            list_del(&dev_res->list);
            kfree(dev_res);
            break;
        }
    }
}

struct pci_dev_resource *res_to_dev_res(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *dev_res;
    list_for_each_entry(dev_res, head, list) {
        if (dev_res->res == res)
            return dev_res;
    }
    return nullptr;
}

resource_size_t get_res_add_size(struct list_head *head, struct resource *res)
{
    struct pci_dev_resource *dev_res = res_to_dev_res(head, res);
    if (!dev_res)
        return 0;
    dev_dbg(&dev_res->dev->dev, "res[%d]=%pR get_res_add_size add_size %llx\n",
            (int)(dev_res->res - dev_res->dev->resource), dev_res->res, (unsigned long long)dev_res->add_size);
    return dev_res->add_size;
}

// Appends a device's unassigned resources to `head`, which stays in
// descending alignment; equal alignments keep the order they were met in.
void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        struct resource *r = &dev->resource[i];
        if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
            continue;
        resource_size_t r_align = pci_resource_alignment(dev, r);
        if (!r_align) {
            dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
            continue;
        }
        auto *tmp = static_cast<struct pci_dev_resource *>(kzalloc(sizeof(struct pci_dev_resource), GFP_KERNEL_CTX));
        if (!tmp)
            panic("pdev_sort_resources(): kmalloc() failed!\n");
        tmp->res = r;
        tmp->dev = dev;

        struct list_head *n = head;
        struct pci_dev_resource *dev_res;
        list_for_each_entry(dev_res, head, list) {
            resource_size_t align = pci_resource_alignment(dev_res->dev, dev_res->res);
            if (r_align > align) {
                n = &dev_res->list;
                break;
            }
        }
        list_add_tail(&tmp->list, n);
    }
}

void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
    u16 cls = (u16)(dev->class_ >> 8);
    if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
        return;
    // An interrupt controller that decodes is in use as firmware left it.
    if (cls == PCI_CLASS_SYSTEM_PIC) {
        u16 command;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            return;
    }
    pdev_sort_resources(dev, head);
}

inline void reset_resource(struct resource *res)
{
    res->start = 0;
    res->end = 0;
    res->flags = 0;
}

// Gives the optional sizes of the realloc list to the resources of `head`
// that were placed: a resource left at size 0 gets placed with the optional
// size, a placed one grows by it.
void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head)
{
    struct pci_dev_resource *add_res, *tmp;
    list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
        struct resource *res = add_res->res;
        if (!res->flags)
            goto out;
        {
            bool found = false;
            struct pci_dev_resource *dev_res;
            list_for_each_entry(dev_res, head, list) {
                if (dev_res->res == res) {
                    found = true;
                    break;
                }
            }
            if (!found)
                continue; // for a later bus
        }
        {
            int idx = (int)(res - &add_res->dev->resource[0]);
            resource_size_t add_size = add_res->add_size;
            if (!resource_size(res)) {
                res->start = add_res->start;
                res->end = res->start + add_size - 1;
                if (pci_assign_resource(add_res->dev, idx))
                    reset_resource(res);
            } else {
                resource_size_t align = add_res->min_align;
                res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
                if (pci_reassign_resource(add_res->dev, idx, add_size, align))
                    dev_dbg(&add_res->dev->dev, "failed to add %llx res[%d]=%pR\n", (unsigned long long)add_size,
                            idx, res);
            }
        }
    out:
        list_del(&add_res->list);
        kfree(add_res);
    }
}

void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
    struct pci_dev_resource *dev_res;
    list_for_each_entry(dev_res, head, list) {
        struct resource *res = dev_res->res;
        int idx = (int)(res - &dev_res->dev->resource[0]);
        if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
            if (fail_head) {
                // A ROM nobody asked to decode is not worth a retry.
                if (!(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
                    add_to_list(fail_head, dev_res->dev, res, 0, 0);
            }
            reset_resource(res);
        }
    }
}

unsigned long pci_fail_res_type_mask(struct list_head *fail_head)
{
    struct pci_dev_resource *fail_res;
    unsigned long mask = 0;
    list_for_each_entry(fail_res, fail_head, list)
        mask |= fail_res->flags;
    return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

bool pci_need_to_release(unsigned long mask, struct resource *res)
{
    if (res->flags & IORESOURCE_IO)
        return !!(mask & IORESOURCE_IO);
    if (res->flags & IORESOURCE_PREFETCH) {
        if (mask & IORESOURCE_PREFETCH)
            return true;
        // A prefetchable BAR placed in a non-prefetchable window took room
        // that a failed non-prefetchable one needs.
        if ((mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH))
            return true;
        return false;
    }
    if (res->flags & IORESOURCE_MEM)
        return !!(mask & IORESOURCE_MEM);
    return false;
}

void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head, struct list_head *fail_head)
{
    LIST_HEAD(save_head);
    LIST_HEAD(local_fail_head);
    struct pci_dev_resource *save_res, *dev_res, *tmp_res;

    if (!realloc_head || list_empty(realloc_head))
        goto requested_and_reassign;

    list_for_each_entry(dev_res, head, list) {
        if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
            free_list(&save_head);
            goto requested_and_reassign;
        }
    }

    // First try everything with its optional size.
    list_for_each_entry(dev_res, head, list)
        dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);
    assign_requested_resources_sorted(head, &local_fail_head);

    if (list_empty(&local_fail_head)) {
        list_for_each_entry(dev_res, head, list)
            remove_from_list(realloc_head, dev_res->res);
        free_list(&save_head);
        free_list(head);
        return;
    }

    {
        // Keep what was placed at its larger size unless it stands in the
        // way of a failed type.
        unsigned long fail_type = pci_fail_res_type_mask(&local_fail_head);
        list_for_each_entry_safe(dev_res, tmp_res, head, list) {
            if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
                remove_from_list(realloc_head, dev_res->res);
                remove_from_list(&save_head, dev_res->res);
                list_del(&dev_res->list);
                kfree(dev_res);
            }
        }
    }
    free_list(&local_fail_head);
    list_for_each_entry(dev_res, head, list)
        if (dev_res->res->parent)
            release_resource(dev_res->res);
    list_for_each_entry(save_res, &save_head, list) {
        struct resource *res = save_res->res;
        res->start = save_res->start;
        res->end = save_res->end;
        res->flags = save_res->flags;
    }
    free_list(&save_head);

requested_and_reassign:
    assign_requested_resources_sorted(head, fail_head);
    if (realloc_head)
        reassign_resources_sorted(realloc_head, head);
    free_list(head);
}

void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head, struct list_head *fail_head)
{
    LIST_HEAD(head);
    __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, add_head, fail_head);
}

void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *realloc_head,
                                  struct list_head *fail_head)
{
    LIST_HEAD(head);
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, realloc_head, fail_head);
}

// ---- programming bridges

void pci_setup_bridge_io(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    unsigned long io_mask = bridge->io_window_1k ? PCI_IO_1K_RANGE_MASK : PCI_IO_RANGE_MASK;
    io_mask &= 0xff;
    struct resource *res = bus->resource[0];
    struct pci_bus_region region;
    pcibios_resource_to_bus(bus, &region, res);
    u32 l, io_upper16;
    if (res->flags & IORESOURCE_IO) {
        l = ((region.start >> 8) & io_mask) | (((region.end >> 8) & io_mask) << 8);
        io_upper16 = (u32)((region.end & 0xffff0000) | (region.start >> 16));
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        // A base above its limit closes the window.
        l = 0x00f0;
        io_upper16 = 0;
    }
    // The upper halves at 0xffff first, so that the window never spans
    // more than it will.
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
    pci_write_config_word(bridge, PCI_IO_BASE, (u16)l);
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

void pci_setup_bridge_mmio(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    struct resource *res = bus->resource[1];
    struct pci_bus_region region;
    pcibios_resource_to_bus(bus, &region, res);
    u32 l;
    if (res->flags & IORESOURCE_MEM) {
        l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    struct resource *res = bus->resource[2];
    struct pci_bus_region region;
    pcibios_resource_to_bus(bus, &region, res);
    u32 l, bu = 0, lu = 0;
    // Clear the upper limit first, so that the window never spans more
    // than it will.
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    if (res->flags & IORESOURCE_PREFETCH) {
        l = (u32)((region.start >> 16) & 0xfff0) | (u32)(region.end & 0xfff00000);
        if (res->flags & IORESOURCE_MEM_64) {
            bu = (u32)(region.start >> 32);
            lu = (u32)(region.end >> 32);
        }
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

void __pci_setup_bridge(struct pci_bus *bus, unsigned long type)
{
    struct pci_dev *bridge = bus->self;
    dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
    if (type & IORESOURCE_IO)
        pci_setup_bridge_io(bus);
    if (type & IORESOURCE_MEM)
        pci_setup_bridge_mmio(bus);
    if (type & IORESOURCE_PREFETCH)
        pci_setup_bridge_mmio_pref(bus);
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

// Which windows a PCI-to-PCI bridge implements: the I/O and prefetchable
// ones are optional, and read back 0 when absent.
void pci_bridge_check_ranges(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    b_res[1].flags |= IORESOURCE_MEM;

    u16 io;
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    if (!io) {
        pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
        pci_read_config_word(bridge, PCI_IO_BASE, &io);
        pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
    }
    if (io)
        b_res[0].flags |= IORESOURCE_IO;

    // This DEC bridge's prefetchable registers do not behave.
    if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == 0x0001)
        return;

    u32 pmem;
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    if (!pmem) {
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
        pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
    }
    if (pmem) {
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
            b_res[2].flags |= IORESOURCE_MEM_64;
            b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
        }
    }

    // A 64-bit type field with read-only upper registers is a 32-bit window.
    if (b_res[2].flags & IORESOURCE_MEM_64) {
        u32 mem_base_hi, tmp;
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
        if (!tmp)
            b_res[2].flags &= ~IORESOURCE_MEM_64;
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
    }
}

// The first window of the bus that nothing has placed yet and whose type
// matches.
struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type_mask, unsigned long type)
{
    struct resource *r;
    int i;
    pci_bus_for_each_resource(bus, r, i) {
        if (r == &ioport_resource || r == &iomem_resource)
            continue;
        if (r && (r->flags & type_mask) == type && !r->parent)
            return r;
    }
    return nullptr;
}

resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                 resource_size_t old_size, resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    if (old_size == 1)
        old_size = 0;
    // Room for the ISA aliases of small ranges: each 256-byte block above
    // the first is repeated every 1 KiB.
    size = (size & 0xff) + ((size & ~(resource_size_t)0xff) << 2);
    size = ALIGN(size + size1, align);
    if (size < old_size)
        size = old_size;
    return size;
}

resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                  resource_size_t old_size, resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    if (old_size == 1)
        old_size = 0;
    if (size < old_size)
        size = old_size;
    size = ALIGN(size + size1, align);
    return size;
}

resource_size_t window_alignment(struct pci_bus *bus, unsigned long type)
{
    resource_size_t align = 1, arch_align;
    if (type & IORESOURCE_MEM)
        align = 1ull << 20;
    else if (type & IORESOURCE_IO)
        align = bus->self && bus->self->io_window_1k ? 0x400 : 0x1000;
    arch_align = pcibios_window_alignment(bus, type);
    return arch_align > align ? arch_align : align;
}

void pbus_size_io(struct pci_bus *bus, resource_size_t min_size, resource_size_t add_size,
                  struct list_head *realloc_head)
{
    struct resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO, IORESOURCE_IO);
    if (!b_res)
        return;
    resource_size_t size = 0, size0 = 0, size1 = 0, children_add_size = 0;
    resource_size_t min_align = window_alignment(bus, IORESOURCE_IO);

    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *r = &dev->resource[i];
            if (r->parent || !(r->flags & IORESOURCE_IO))
                continue;
            resource_size_t r_size = resource_size(r);
            if (r_size < 0x400)
                size += r_size; // may be aliased: counted with the ISA rule
            else
                size1 += r_size;
            resource_size_t align = pci_resource_alignment(dev, r);
            if (align > min_align)
                min_align = align;
            if (realloc_head)
                children_add_size += get_res_add_size(realloc_head, r);
        }
    }

    size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
    if (children_add_size > add_size)
        add_size = children_add_size;
    size1 = (!realloc_head || !add_size) ? size0
                                         : calculate_iosize(size, min_size, add_size + size1,
                                                            resource_size(b_res), min_align);
    if (!size0 && !size1) {
        if (b_res->start || b_res->end)
            dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
        b_res->flags = 0;
        return;
    }

    b_res->start = min_align;
    b_res->end = b_res->start + size0 - 1;
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
                (unsigned long long)(size1 - size0));
    }
}

resource_size_t calculate_mem_align(const resource_size_t *aligns, int max_order)
{
    resource_size_t align = 0, min_align = 0, align1;
    int order;
    for (order = 0; order <= max_order; order++) {
        align1 = 1;
        align1 <<= (order + 20);
        if (!align)
            min_align = align1;
        else if (ALIGN(align + min_align, min_align) < align1)
            min_align = align1 >> 1;
        align += aligns[order];
    }
    return min_align;
}

int pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type, unsigned long type2,
                  unsigned long type3, resource_size_t min_size, resource_size_t add_size,
                  struct list_head *realloc_head)
{
    struct resource *b_res = find_free_bus_resource(bus, mask | IORESOURCE_PREFETCH, type);
    if (!b_res)
        return -ENOSPC;
    resource_size_t aligns[14] = {};
    resource_size_t size = 0, size0 = 0, size1 = 0, children_add_size = 0;
    int max_order = 0;

    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *r = &dev->resource[i];
            if (r->parent)
                continue;
            unsigned long f = r->flags & mask;
            if (!f || (f != type && f != type2 && f != type3))
                continue;
            resource_size_t r_size = resource_size(r);
            // Virtual-function BARs are wanted, not needed.
            if (realloc_head && i >= PCI_IOV_RESOURCES && i <= PCI_IOV_RESOURCE_END) {
                r->end = r->start - 1;
                add_to_list(realloc_head, dev, r, r_size, 0);
                children_add_size += r_size;
                continue;
            }
            resource_size_t align = pci_resource_alignment(dev, r);
            int order = (63 - __builtin_clzll((unsigned long long)align)) - 20;
            if (order < 0)
                order = 0;
            if (order >= (int)ARRAY_SIZE(aligns)) {
                dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
                         (unsigned long long)align);
                r->flags = 0;
                continue;
            }
            size += r_size;
            // An exact alignment is kept apart; the rest tell only the size.
            if (r_size == align)
                aligns[order] += align;
            if (order > max_order)
                max_order = order;
            if (realloc_head)
                children_add_size += get_res_add_size(realloc_head, r);
        }
    }

    resource_size_t min_align = calculate_mem_align(aligns, max_order);
    resource_size_t win_align = window_alignment(bus, b_res->flags);
    if (win_align > min_align)
        min_align = win_align;
    size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
    if (children_add_size > add_size)
        add_size = children_add_size;
    size1 = (!realloc_head || !add_size) ? size0
                                         : calculate_memsize(size, min_size, add_size, resource_size(b_res),
                                                             min_align);
    if (!size0 && !size1) {
        if (b_res->start || b_res->end)
            dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
        b_res->flags = 0;
        return 0;
    }
    b_res->start = min_align;
    b_res->end = size0 + min_align - 1;
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_dbg(&bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
                (unsigned long long)(size1 - size0));
    }
    return 0;
}

void pci_bus_size_cardbus(struct pci_bus *bus, struct list_head *realloc_head)
{
    struct pci_dev *bridge = bus->self;
    struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;
    u16 ctrl;

    if (!b_res[0].parent) {
        b_res[0].start = pci_cardbus_io_size;
        b_res[0].end = b_res[0].start + pci_cardbus_io_size - 1;
        b_res[0].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[0].end -= pci_cardbus_io_size;
            add_to_list(realloc_head, bridge, b_res, pci_cardbus_io_size, pci_cardbus_io_size);
        }
    }
    if (!b_res[1].parent) {
        b_res[1].start = pci_cardbus_io_size;
        b_res[1].end = b_res[1].start + pci_cardbus_io_size - 1;
        b_res[1].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[1].end -= pci_cardbus_io_size;
            add_to_list(realloc_head, bridge, b_res + 1, pci_cardbus_io_size, pci_cardbus_io_size);
        }
    }

    // Memory window 0 prefetchable if the bridge takes it, window 1 not.
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
        ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }
    if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }

    if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        b_res[2].start = pci_cardbus_mem_size;
        b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[2].end -= pci_cardbus_mem_size;
            add_to_list(realloc_head, bridge, b_res + 2, pci_cardbus_mem_size, pci_cardbus_mem_size);
        }
        b_res_3_size = pci_cardbus_mem_size;
    }

    if (!b_res[3].parent) {
        b_res[3].start = pci_cardbus_mem_size;
        b_res[3].end = b_res[3].start + b_res_3_size - 1;
        b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[3].end -= b_res_3_size;
            add_to_list(realloc_head, bridge, b_res + 3, b_res_3_size, pci_cardbus_mem_size);
        }
    }
}

void __pci_bridge_assign_resources(const struct pci_dev *bridge, struct list_head *add_head,
                                   struct list_head *fail_head);

// ---- releasing windows for a retry

void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
    struct pci_dev *dev = bus->self;
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
    struct resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
    struct resource *r;
    unsigned int idx;

    // One window: the one a resource of `type` would have gone into.
    if (type & IORESOURCE_IO)
        idx = 0;
    else if (!(type & IORESOURCE_PREFETCH))
        idx = 1;
    else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
        idx = 2;
    else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
        idx = 2;
    else
        idx = 1;

    r = &b_res[idx];
    if (!r->parent)
        return;

    release_child_resources(r);
    if (!release_resource(r)) {
        unsigned long old_flags = r->flags & type_mask;
        dev_dbg(&dev->dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
        // Its size is kept for the next sizing.
        r->end = resource_size(r) - 1;
        r->start = 0;
        r->flags = 0;
        // Close it on the bridge before anything else can land there.
        __pci_setup_bridge(bus, (old_flags & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH : old_flags);
        r->flags = old_flags;
    }
}

enum release_type {
    leaf_only,
    whole_subtree,
};

void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, enum release_type rel_type)
{
    struct pci_dev *dev;
    bool is_leaf_bridge = true;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        is_leaf_bridge = false;
        if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (rel_type == whole_subtree)
            pci_bus_release_bridge_resources(b, type, whole_subtree);
    }

    if (pci_is_root_bus(bus))
        return;
    if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
        return;
    if ((rel_type == whole_subtree) || is_leaf_bridge)
        pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_res(struct pci_bus *bus)
{
    struct resource *res;
    int i;
    pci_bus_for_each_resource(bus, res, i) {
        if (!res || !res->end || !res->flags)
            continue;
        dev_dbg(&bus->dev, "resource %d %pR\n", i, res);
    }
}

void pci_bus_dump_resources(struct pci_bus *bus)
{
    pci_bus_dump_res(bus);
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (b)
            pci_bus_dump_resources(b);
    }
}

int pci_bus_get_depth(struct pci_bus *bus)
{
    int depth = 0;
    struct pci_bus *child_bus;
    list_for_each_entry(child_bus, &bus->children, node) {
        int ret = pci_bus_get_depth(child_bus);
        if (ret + 1 > depth)
            depth = ret + 1;
    }
    return depth;
}

bool pci_realloc_enabled(enum enable_type enable) { return enable >= user_enabled; }

// An SR-IOV function whose VF BARs firmware left at 0 needs room that only
// a reallocation of the windows above it can make.
int iov_resources_unassigned(struct pci_dev *dev, void *data)
{
    bool *unassigned = static_cast<bool *>(data);
    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
        struct resource *r = &dev->resource[i];
        if (!r->flags)
            continue;
        struct pci_bus_region region;
        pcibios_resource_to_bus(dev->bus, &region, r);
        if (!region.start) {
            *unassigned = true;
            return 1;
        }
    }
    return 0;
}

enum enable_type pci_realloc_detect(struct pci_bus *bus, enum enable_type enable_local)
{
    bool unassigned = false;
    if (enable_local != undefined)
        return enable_local;
    pci_walk_bus(bus, iov_resources_unassigned, &unassigned);
    if (unassigned)
        return auto_enabled;
    return enable_local;
}

// Every optional size is consumed by the bus that holds its resource; one
// left over belongs to a resource the sort passed by (a bogus alignment),
// which is reported and forgotten rather than worth stopping the system.
void drop_leftovers(struct list_head *realloc_head)
{
    if (WARN_ON(!list_empty(realloc_head)))
        free_list(realloc_head);
}

// Restores what failed so that the next try sizes it again; a bridge that
// failed gets its windows resized from scratch.
void restore_failed(struct list_head *fail_head)
{
    struct pci_dev_resource *fail_res;
    list_for_each_entry(fail_res, fail_head, list) {
        struct resource *res = fail_res->res;
        res->start = fail_res->start;
        res->end = fail_res->end;
        res->flags = fail_res->flags;
        if (fail_res->dev->subordinate)
            res->flags = 0;
    }
}

} // namespace

extern "C" {

[[gnu::weak]] resource_size_t pcibios_window_alignment(struct pci_bus *, unsigned long) { return 1; }

void pci_realloc_get_opt(const char *str)
{
    if (!strncmp(str, "off", 3))
        pci_realloc_enable = user_disabled;
    else if (!strncmp(str, "on", 2))
        pci_realloc_enable = user_enabled;
}

void pci_setup_cardbus(struct pci_bus *bus)
{
    struct pci_dev *bridge = bus->self;
    struct pci_bus_region region;
    dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);

    static const struct {
        unsigned long type;
        int base, limit;
    } win[4] = {
        {IORESOURCE_IO, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0},
        {IORESOURCE_IO, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1},
        {IORESOURCE_MEM, PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0},
        {IORESOURCE_MEM, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1},
    };
    for (int i = 0; i < 4; i++) {
        struct resource *res = bus->resource[i];
        if (!(res->flags & win[i].type))
            continue;
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
        pcibios_resource_to_bus(bridge->bus, &region, res);
        pci_write_config_dword(bridge, win[i].base, (u32)region.start);
        pci_write_config_dword(bridge, win[i].limit, (u32)region.end);
    }
}

void pci_setup_bridge(struct pci_bus *bus)
{
    __pci_setup_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head)
{
    struct pci_dev *dev;
    unsigned long mask, prefmask, type2 = 0, type3 = 0;
    resource_size_t additional_mem_size = 0, additional_io_size = 0;
    struct resource *b_res;
    int ret;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        switch (dev->class_ >> 8) {
        case PCI_CLASS_BRIDGE_CARDBUS:
            pci_bus_size_cardbus(b, realloc_head);
            break;
        case PCI_CLASS_BRIDGE_PCI:
        default:
            __pci_bus_size_bridges(b, realloc_head);
            break;
        }
    }

    if (pci_is_root_bus(bus))
        return;

    switch (bus->self->class_ >> 8) {
    case PCI_CLASS_BRIDGE_CARDBUS:
        // Sized by its parent.
        return;
    case PCI_CLASS_BRIDGE_PCI:
        pci_bridge_check_ranges(bus);
        if (bus->self->is_hotplug_bridge) {
            additional_io_size = pci_hotplug_io_size;
            additional_mem_size = pci_hotplug_mem_size;
        }
        [[fallthrough]];
    default:
        pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

        // A 64-bit prefetchable window takes the 64-bit prefetchable BARs;
        // otherwise a 32-bit prefetchable window takes the prefetchable
        // ones; what is left goes into the non-prefetchable window.
        mask = IORESOURCE_MEM;
        prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
        b_res = &bus->self->resource[PCI_BRIDGE_RESOURCES];
        if (b_res[2].flags & IORESOURCE_MEM_64) {
            prefmask |= IORESOURCE_MEM_64;
            ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
                                realloc_head ? 0 : additional_mem_size, additional_mem_size, realloc_head);
            if (ret == 0) {
                mask = prefmask;
                type2 = prefmask & ~IORESOURCE_MEM_64;
                type3 = prefmask & ~IORESOURCE_PREFETCH;
            }
        }
        if (!type2) {
            prefmask &= ~IORESOURCE_MEM_64;
            ret = pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask,
                                realloc_head ? 0 : additional_mem_size, additional_mem_size, realloc_head);
            if (ret == 0) {
                mask = prefmask;
            } else {
                // No prefetchable window: everything shares one, and so
                // does the reservation.
                additional_mem_size += additional_mem_size;
            }
            type2 = type3 = IORESOURCE_MEM;
        }
        pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : additional_mem_size,
                      additional_mem_size, realloc_head);
        break;
    }
}

void pci_bus_size_bridges(struct pci_bus *bus) { __pci_bus_size_bridges(bus, nullptr); }

void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
                                struct list_head *fail_head)
{
    pbus_assign_resources_sorted(bus, realloc_head, fail_head);

    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        struct pci_bus *b = dev->subordinate;
        if (!b)
            continue;
        __pci_bus_assign_resources(b, realloc_head, fail_head);
        switch (dev->class_ >> 8) {
        case PCI_CLASS_BRIDGE_PCI:
            if (!pci_is_enabled(dev))
                pci_setup_bridge(b);
            break;
        case PCI_CLASS_BRIDGE_CARDBUS:
            pci_setup_cardbus(b);
            break;
        default:
            dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
            break;
        }
    }
}

void pci_bus_assign_resources(const struct pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
    LIST_HEAD(realloc_head);
    struct list_head *add_list = nullptr;
    int tried_times = 0;
    enum release_type rel_type = leaf_only;
    LIST_HEAD(fail_head);
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
    int pci_try_num = 1;
    enum enable_type enable_local = pci_realloc_enable;

    enable_local = pci_realloc_detect(bus, enable_local);
    if (pci_realloc_enabled(enable_local)) {
        int max_depth = pci_bus_get_depth(bus);
        pci_try_num = max_depth + 1;
        dev_dbg(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
    }

    for (;;) {
        // Only the last try treats reservations and VF BARs as optional;
        // earlier ones make them count, so that a failure regrows the
        // windows above.
        if (tried_times + 1 == pci_try_num)
            add_list = &realloc_head;
        __pci_bus_size_bridges(bus, add_list);
        __pci_bus_assign_resources(bus, add_list, &fail_head);
        if (add_list)
            drop_leftovers(add_list);
        tried_times++;

        if (list_empty(&fail_head))
            break;

        if (tried_times >= pci_try_num) {
            if (enable_local == undefined)
                dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
            else if (enable_local == auto_enabled)
                dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, try booting with "
                                    "pci=realloc=off\n");
            free_list(&fail_head);
            break;
        }

        dev_dbg(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
        if ((tried_times + 1) > 2)
            rel_type = whole_subtree;

        struct pci_dev_resource *fail_res;
        list_for_each_entry(fail_res, &fail_head, list)
            pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, rel_type);
        restore_failed(&fail_head);
        free_list(&fail_head);
    }

    pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources(void)
{
    struct pci_bus *root_bus;
    list_for_each_entry(root_bus, &pci_root_buses, node)
        pci_assign_unassigned_root_bus_resources(root_bus);
}

void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
    struct pci_bus *parent = bridge->subordinate;
    LIST_HEAD(add_list);
    int tried_times = 0;
    LIST_HEAD(fail_head);
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

    for (;;) {
        __pci_bus_size_bridges(parent, &add_list);
        __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
        drop_leftovers(&add_list);
        tried_times++;
        if (list_empty(&fail_head))
            break;
        if (tried_times >= 2) {
            free_list(&fail_head);
            break;
        }
        pr_debug("PCI: No. %d try to assign unassigned res\n", tried_times + 1);
        struct pci_dev_resource *fail_res;
        list_for_each_entry(fail_res, &fail_head, list)
            pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, whole_subtree);
        restore_failed(&fail_head);
        free_list(&fail_head);
    }

    int retval = pci_reenable_device(bridge);
    if (retval)
        dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", retval);
    pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
    struct pci_dev *dev;
    LIST_HEAD(add_list);

    down_read(&pci_bus_sem);
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (pci_is_bridge(dev) && dev->subordinate)
            __pci_bus_size_bridges(dev->subordinate, &add_list);
    }
    up_read(&pci_bus_sem);
    __pci_bus_assign_resources(bus, &add_list, nullptr);
    drop_leftovers(&add_list);
}

} // extern "C"

namespace {

void __pci_bridge_assign_resources(const struct pci_dev *bridge, struct list_head *add_head,
                                   struct list_head *fail_head)
{
    struct pci_bus *b;
    pdev_assign_resources_sorted(const_cast<struct pci_dev *>(bridge), add_head, fail_head);
    b = bridge->subordinate;
    if (!b)
        return;
    __pci_bus_assign_resources(b, add_head, fail_head);
    switch (bridge->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
        pci_setup_bridge(b);
        break;
    case PCI_CLASS_BRIDGE_CARDBUS:
        pci_setup_cardbus(b);
        break;
    default:
        dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
        break;
    }
}

} // namespace

extern "C" {

// Firmware's placements of the new functions (their BARs and windows still
// hold them) are claimed before anything is assigned, so a rescan gives
// back what a removal took; only what cannot be claimed is placed anew.
unsigned int pci_rescan_bus(struct pci_bus *bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pcibios_resource_survey_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_bus_add_devices(bus);
    return max;
}

// A bridge whose bus is empty may need its windows sized anew for what
// appears behind it.
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
    struct pci_bus *bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pcibios_resource_survey_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}

} // extern "C"
