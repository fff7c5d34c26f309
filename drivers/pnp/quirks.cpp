// Corrections for devices that describe their resources wrongly, run on
// each device before it is registered (so no driver sees it yet and no lock
// is needed).  A new workaround is a new row of pnp_fixups.
#include <tovix/bitops.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/chipset_quirks.h>

namespace {

pnp_option *option_after(pnp_dev *dev, pnp_option *option, bool *ok)
{
    *ok = true;
    auto *copy = static_cast<pnp_option *>(kmalloc(sizeof(pnp_option), GFP_KERNEL_CTX));
    if (!copy) {
        *ok = false;
        return nullptr;
    }
    *copy = *option;
    list_add(&copy->list, &option->list);
    (void)dev;
    return copy;
}

void quirk_awe32_add_ports(pnp_dev *dev, pnp_option *option, unsigned int offset)
{
    bool ok;
    pnp_option *n = option_after(dev, option, &ok);
    if (!ok) {
        dev_err(&dev->dev, "couldn't add ioport region to option set %d\n", pnp_option_set(option));
        return;
    }
    n->u.port.min += offset;
    n->u.port.max += offset;
    dev_info(&dev->dev, "added ioport region %#llx-%#llx to set %d\n", (unsigned long long)n->u.port.min,
             (unsigned long long)n->u.port.max, pnp_option_set(n));
}

void quirk_awe32_resources(pnp_dev *dev)
{
    unsigned int set = ~0u;
    pnp_option *option;
    // The copies land right after the option, so the walk skips them by
    // their set number.
    pnp_for_each_option(option, dev)
    {
        if (set != pnp_option_set(option) && pnp_option_is_dependent(option)) {
            set = pnp_option_set(option);
            quirk_awe32_add_ports(dev, option, 0x800);
            quirk_awe32_add_ports(dev, option, 0x400);
        }
    }
}

void quirk_cmi8330_resources(pnp_dev *dev)
{
    pnp_option *option;
    pnp_for_each_option(option, dev)
    {
        if (!pnp_option_is_dependent(option))
            continue;
        if (option->type == IORESOURCE_IRQ) {
            struct pnp_irq *irq = &option->u.irq;
            bitmap_zero(irq->map.bits, PNP_IRQ_NR);
            __set_bit(5, irq->map.bits);
            __set_bit(7, irq->map.bits);
            __set_bit(10, irq->map.bits);
            dev_info(&dev->dev, "set possible IRQs in option set %d to 5, 7, 10\n", pnp_option_set(option));
        } else if (option->type == IORESOURCE_DMA) {
            struct pnp_dma *dma = &option->u.dma;
            if ((dma->flags & IORESOURCE_DMA_TYPE_MASK) == IORESOURCE_DMA_8BIT && dma->map != 0x0A) {
                dev_info(&dev->dev,
                         "changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
                         pnp_option_set(option), dma->map);
                dma->map = 0x0A;
            }
        }
    }
}

void quirk_sb16audio_resources(pnp_dev *dev)
{
    int count = 0;
    unsigned int prev_flags = ~0u;
    pnp_option *option;
    pnp_for_each_option(option, dev)
    {
        if (option->flags != prev_flags) {
            prev_flags = option->flags;
            count = 0;
        }
        if (pnp_option_is_dependent(option) && option->type == IORESOURCE_IO) {
            count++;
            struct pnp_port *port = &option->u.port;
            if (count == 3 && port->min == port->max) {
                port->max += 0x70;
                dev_info(&dev->dev, "increased option port range from %#llx-%#llx to %#llx-%#llx\n",
                         (unsigned long long)port->min, (unsigned long long)port->min,
                         (unsigned long long)port->min, (unsigned long long)port->max);
            }
        }
    }
}

void quirk_ad1815_mpu_resources(pnp_dev *dev)
{
    pnp_option *option, *irq_option = nullptr;
    unsigned int independent_irqs = 0;
    pnp_for_each_option(option, dev)
    {
        if (option->type == IORESOURCE_IRQ && !pnp_option_is_dependent(option)) {
            independent_irqs++;
            irq_option = option;
        }
    }
    if (independent_irqs != 1)
        return;
    irq_option->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
    dev_info(&dev->dev, "made independent IRQ optional\n");
}

void quirk_add_irq_optional_dependent_sets(pnp_dev *dev)
{
    unsigned int num_sets = dev->num_dependent_sets;
    for (unsigned int i = 0; i < num_sets; i++) {
        pnp_option *tail = nullptr, *option;
        pnp_for_each_option(option, dev)
        {
            if (pnp_option_is_dependent(option))
                tail = option;
        }
        if (!tail) {
            dev_err(&dev->dev, "no dependent option sets\n");
            return;
        }

        unsigned int flags = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_FUNCTIONAL);
        unsigned int set = (flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
        pnp_option *first_new = nullptr, *last = tail;
        pnp_for_each_option(option, dev)
        {
            if (option == first_new)
                break; // the copies follow the originals
            if (!pnp_option_is_dependent(option) || pnp_option_set(option) != i)
                continue;
            auto *copy = static_cast<pnp_option *>(kmalloc(sizeof(pnp_option), GFP_KERNEL_CTX));
            if (!copy) {
                dev_err(&dev->dev, "couldn't clone dependent set %d\n", i);
                return;
            }
            *copy = *option;
            copy->flags = flags;
            list_add(&copy->list, &last->list);
            last = copy;
            if (!first_new)
                first_new = copy;
            if (option == tail)
                break;
        }
        if (!first_new)
            continue;

        for (option = first_new; &option->list != &dev->options && pnp_option_set(option) == set;
             option = list_entry(option->list.next, pnp_option, list)) {
            if (option->type == IORESOURCE_IRQ)
                option->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
        }
        dev_info(&dev->dev, "added dependent option set %d (same as set %d except IRQ optional)\n", set, i);
    }
}

void quirk_system_pci_resources(pnp_dev *dev)
{
    struct pci_dev *pdev = nullptr;
    for_each_pci_dev(pdev)
    {
        for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
            struct resource *res = &pdev->resource[i];
            unsigned long type = resource_type(res);
            if (!(type == IORESOURCE_IO || type == IORESOURCE_MEM))
                continue;
            if (res->start == 0 && res->end == 0)
                continue;
            if (resource_size(res) == 0)
                continue;
            struct resource *r;
            for (unsigned int j = 0; (r = pnp_get_resource(dev, type, j)); j++) {
                if (r->start == 0 && r->end == 0)
                    continue;
                bool overlaps = r->start <= res->end && r->end >= res->start;
                bool contains = r->start <= res->start && r->end >= res->end;
                if (overlaps && !contains) {
                    dev_warn(&dev->dev, "disabling %pR because it overlaps %s BAR %d %pR\n", r, pci_name(pdev), i,
                             res);
                    r->flags |= IORESOURCE_DISABLED;
                }
            }
        }
    }
}

void quirk_amd_mmconfig_area(pnp_dev *dev)
{
    struct resource mmconfig_res;
    struct resource *mmconfig = amd_get_mmconfig_range(&mmconfig_res);
    if (!mmconfig)
        return;

    struct resource *res = nullptr;
    struct pnp_resource *pnp_res;
    pnp_for_each_res(pnp_res, dev)
    {
        struct resource *r = &pnp_res->res;
        bool overlaps = r->start <= mmconfig->end && r->end >= mmconfig->start;
        bool same = r->start == mmconfig->start && r->end == mmconfig->end;
        if (overlaps && !same) {
            res = r;
            break;
        }
    }
    if (!res)
        return;

    dev_info(&dev->dev, "[Firmware Bug]: %pR covers only part of AMD MMCONFIG area %pR; adding more reservations\n",
             res, mmconfig);
    if (mmconfig->start < res->start)
        pnp_add_mem_resource(dev, mmconfig->start, res->start - 1, 0);
    if (mmconfig->end > res->end)
        pnp_add_mem_resource(dev, res->end + 1, mmconfig->end, 0);
}

void quirk_intel_mch(pnp_dev *dev)
{
    struct pci_dev *host = pci_get_device(PCI_VENDOR_ID_INTEL, 0x0154, nullptr);
    if (!host)
        host = pci_get_device(PCI_VENDOR_ID_INTEL, 0x0c00, nullptr);
    if (!host)
        return;

    u32 addr_lo, addr_hi;
    pci_read_config_dword(host, 0x48, &addr_lo);
    pci_read_config_dword(host, 0x4c, &addr_hi);
    struct pci_bus_region region;
    region.start = ((u64)addr_hi << 32) | (addr_lo & ~0x7fffu);
    region.end = region.start + 32 * 1024 - 1;

    struct resource mch{};
    mch.flags = IORESOURCE_MEM;
    pcibios_bus_to_resource(host->bus, &mch, &region);

    struct pnp_resource *pnp_res;
    pnp_for_each_res(pnp_res, dev)
    {
        struct resource *res = &pnp_res->res;
        if (res->end < mch.start || res->start > mch.end)
            continue;
        if (res->start == mch.start && res->end == mch.end)
            continue;
        dev_info(&dev->dev, "[Firmware Bug]: PNP resource %pR covers only part of %s Intel MCH; extending to %pR\n",
                 res, pci_name(host), &mch);
        res->start = mch.start;
        res->end = mch.end;
        break;
    }
    pci_dev_put(host);
}

} // namespace

const struct pnp_fixup pnp_fixups[] = {
    {"CTL0021", quirk_awe32_resources},
    {"CTL0022", quirk_awe32_resources},
    {"CTL0023", quirk_awe32_resources},
    {"@X@0001", quirk_cmi8330_resources},
    {"CTL0001", quirk_sb16audio_resources},
    {"CTL0031", quirk_sb16audio_resources},
    {"CTL0041", quirk_sb16audio_resources},
    {"CTL0042", quirk_sb16audio_resources},
    {"CTL0043", quirk_sb16audio_resources},
    {"CTL0044", quirk_sb16audio_resources},
    {"CTL0045", quirk_sb16audio_resources},
    {"ADS7151", quirk_ad1815_mpu_resources},
    {"ADS7181", quirk_add_irq_optional_dependent_sets},
    {"AZT0002", quirk_add_irq_optional_dependent_sets},
    {"PNP0c01", quirk_system_pci_resources},
    {"PNP0c02", quirk_system_pci_resources},
    {"PNP0c01", quirk_amd_mmconfig_area},
    {"PNP0c02", quirk_intel_mch},
    {"", nullptr},
};

void pnp_fixup_device(struct pnp_dev *dev)
{
    for (const struct pnp_fixup *f = pnp_fixups; f->id[0]; f++) {
        if (!compare_pnp_id(dev->id, f->id))
            continue;
        dev_dbg(&dev->dev, "%s: calling %pF\n", f->id, f->quirk_function);
        f->quirk_function(dev);
    }
}
