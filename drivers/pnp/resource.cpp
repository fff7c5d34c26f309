// PnP resource lists: a device's current resources and its options (the
// resources it could use, in independent options and numbered dependent
// sets).  Enumerators fill both before the device is visible; afterwards
// the manager and the sysfs writer change the current list under
// pnp_res_mutex.  Nothing here takes a lock of its own.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/pci_irq.h>

// ---- options

static struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type, unsigned int option_flags)
{
    auto *option = static_cast<struct pnp_option *>(kzalloc(sizeof(struct pnp_option), GFP_KERNEL_CTX));
    if (!option)
        return nullptr;
    option->flags = option_flags;
    option->type = type;
    list_add_tail(&option->list, &dev->options);
    return option;
}

unsigned int pnp_new_dependent_set_number(struct pnp_dev *dev, int priority)
{
    if (priority > PNP_RES_PRIORITY_FUNCTIONAL || priority < 0) {
        dev_warn(&dev->dev, "invalid dependent option priority %d clipped to %d", priority,
                 PNP_RES_PRIORITY_INVALID);
        priority = PNP_RES_PRIORITY_INVALID;
    }
    unsigned int flags = PNP_OPTION_DEPENDENT | ((dev->num_dependent_sets & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
                         ((priority & PNP_OPTION_PRIORITY_MASK) << PNP_OPTION_PRIORITY_SHIFT);
    dev->num_dependent_sets++;
    return flags;
}

int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags, struct pnp_irq_mask *map,
                              unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, IORESOURCE_IRQ, option_flags);
    if (!option)
        return -ENOMEM;
    option->u.irq.map = *map;
    option->u.irq.flags = flags;

    // ISA lines a PnP device may take are poor choices for PCI routing.
    for (int i = 0; i < 16; i++) {
        if (test_bit(i, map->bits))
            pcibios_penalize_isa_irq(i, 0);
    }
    return 0;
}

int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
                              unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, IORESOURCE_DMA, option_flags);
    if (!option)
        return -ENOMEM;
    option->u.dma.map = map;
    option->u.dma.flags = flags;
    return 0;
}

// Port and memory options share one shape.
template <typename Range>
static int pnp_register_range(struct pnp_dev *dev, unsigned long type, Range pnp_option_range::*which,
                              unsigned int option_flags, resource_size_t min, resource_size_t max,
                              resource_size_t align, resource_size_t size, unsigned char flags)
{
    struct pnp_option *option = pnp_build_option(dev, type, option_flags);
    if (!option)
        return -ENOMEM;
    Range &r = option->u.*which;
    r.min = min;
    r.max = max;
    r.align = align;
    r.size = size;
    r.flags = flags;
    return 0;
}

int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
                               resource_size_t max, resource_size_t align, resource_size_t size,
                               unsigned char flags)
{
    return pnp_register_range(dev, IORESOURCE_IO, &pnp_option_range::port, option_flags, min, max, align, size,
                              flags);
}

int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
                              resource_size_t max, resource_size_t align, resource_size_t size,
                              unsigned char flags)
{
    return pnp_register_range(dev, IORESOURCE_MEM, &pnp_option_range::mem, option_flags, min, max, align, size,
                              flags);
}

void pnp_free_options(struct pnp_dev *dev)
{
    struct pnp_option *option, *tmp;
    list_for_each_entry_safe(option, tmp, &dev->options, list)
    {
        list_del(&option->list);
        kfree(option);
    }
}

// ---- current resources

static struct pnp_resource *pnp_new_resource(struct pnp_dev *dev)
{
    auto *pnp_res = static_cast<struct pnp_resource *>(kzalloc(sizeof(struct pnp_resource), GFP_KERNEL_CTX));
    if (!pnp_res)
        return nullptr;
    list_add_tail(&pnp_res->list, &dev->resources);
    return pnp_res;
}

struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res) {
        dev_err(&dev->dev, "can't add resource %pR\n", res);
        return nullptr;
    }
    pnp_res->res = *res;
    pnp_res->res.name = dev->name;
    dev_dbg(&dev->dev, "%pR\n", res);
    return pnp_res;
}

struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res) {
        dev_err(&dev->dev, "can't add resource for IRQ %d\n", irq);
        return nullptr;
    }
    struct resource *res = &pnp_res->res;
    res->flags = IORESOURCE_IRQ | (unsigned int)flags;
    res->start = (resource_size_t)(long)irq;
    res->end = (resource_size_t)(long)irq;
    dev_dbg(&dev->dev, "%pR\n", res);
    return pnp_res;
}

struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res) {
        dev_err(&dev->dev, "can't add resource for DMA %d\n", dma);
        return nullptr;
    }
    struct resource *res = &pnp_res->res;
    res->flags = IORESOURCE_DMA | (unsigned int)flags;
    res->start = (resource_size_t)(long)dma;
    res->end = (resource_size_t)(long)dma;
    dev_dbg(&dev->dev, "%pR\n", res);
    return pnp_res;
}

static struct pnp_resource *pnp_add_range(struct pnp_dev *dev, unsigned long type, resource_size_t start,
                                          resource_size_t end, unsigned long flags, const char *what)
{
    struct pnp_resource *pnp_res = pnp_new_resource(dev);
    if (!pnp_res) {
        dev_err(&dev->dev, "can't add resource for %s %#llx-%#llx\n", what, (unsigned long long)start,
                (unsigned long long)end);
        return nullptr;
    }
    struct resource *res = &pnp_res->res;
    res->flags = type | flags;
    res->start = start;
    res->end = end;
    dev_dbg(&dev->dev, "%pR\n", res);
    return pnp_res;
}

struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
                                         int flags)
{
    return pnp_add_range(dev, IORESOURCE_IO, start, end, (unsigned int)flags, "IO");
}

struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
                                          int flags)
{
    return pnp_add_range(dev, IORESOURCE_MEM, start, end, (unsigned int)flags, "MEM");
}

struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end)
{
    return pnp_add_range(dev, IORESOURCE_BUS, start, end, 0, "BUS");
}

void pnp_free_resources(struct pnp_dev *dev)
{
    struct pnp_resource *pnp_res, *tmp;
    list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list)
    {
        list_del(&pnp_res->list);
        kfree(pnp_res);
    }
}

void pnp_init_resources(struct pnp_dev *dev) { pnp_free_resources(dev); }

void pnp_clean_resource_table(struct pnp_dev *dev)
{
    struct pnp_resource *pnp_res, *tmp;
    list_for_each_entry_safe(pnp_res, tmp, &dev->resources, list)
    {
        if (pnp_res->res.flags & IORESOURCE_AUTO) {
            list_del(&pnp_res->list);
            kfree(pnp_res);
        }
    }
}

struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
    if (!dev)
        return nullptr;
    struct pnp_resource *pnp_res;
    pnp_for_each_res(pnp_res, dev)
    {
        if (resource_type(&pnp_res->res) == type && num-- == 0)
            return &pnp_res->res;
    }
    return nullptr;
}

// ---- questions drivers ask

int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
    struct pnp_option *option;
    pnp_for_each_option(option, dev)
    {
        if (option->type != (unsigned long)type)
            continue;
        switch (option->type) {
        case IORESOURCE_IO:
            if (option->u.port.min == start && option->u.port.size == size)
                return 1;
            break;
        case IORESOURCE_MEM:
            if (option->u.mem.min == start && option->u.mem.size == size)
                return 1;
            break;
        case IORESOURCE_IRQ:
            if (start < PNP_IRQ_NR && test_bit(start, option->u.irq.map.bits))
                return 1;
            break;
        case IORESOURCE_DMA:
            if (start < 8 && (option->u.dma.map & (1u << start)))
                return 1;
            break;
        }
    }
    return 0;
}

int pnp_range_reserved(resource_size_t start, resource_size_t end)
{
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        struct pnp_resource *pnp_res;
        pnp_for_each_res(pnp_res, dev)
        {
            struct resource *res = &pnp_res->res;
            if (res->start <= end && res->end >= start)
                return 1;
        }
    }
    return 0;
}

int pnp_is_active(struct pnp_dev *dev)
{
    struct resource *res;
    res = pnp_get_resource(dev, IORESOURCE_IO, 0);
    if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
        return 1;
    res = pnp_get_resource(dev, IORESOURCE_MEM, 0);
    if (res && !(res->start == 0 && pnp_resource_len(res) <= 1))
        return 1;
    res = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    if (res && res->start != (resource_size_t)-1)
        return 1;
    res = pnp_get_resource(dev, IORESOURCE_DMA, 0);
    if (res && res->start != (resource_size_t)-1)
        return 1;
    return 0;
}
