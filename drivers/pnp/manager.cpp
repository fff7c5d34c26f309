// The PnP resource manager: picks a configuration from a device's options,
// programs it through the protocol, and disables devices.  Assignment runs
// under pnp_res_mutex (the sysfs writer takes it too); the conflict tests
// it calls read other devices' lists without a lock, at enumeration, probe
// or administrator request.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>

DEFINE_MUTEX(pnp_res_mutex);

namespace {

struct resource *pnp_find_resource(pnp_dev *dev, unsigned char rule, unsigned long type, unsigned int bar)
{
    struct resource *res = pnp_get_resource(dev, type, bar);
    // A resource set by hand keeps its place; only its PnP bits follow the
    // option.
    if (res) {
        res->flags &= ~IORESOURCE_BITS;
        res->flags |= rule & IORESOURCE_BITS;
    }
    return res;
}

// The first place from the option's minimum, stepping by its alignment,
// that the conflict test accepts; false when none up to its maximum.
template <typename Rule>
bool place_range(pnp_dev *dev, struct resource *res, const Rule &rule, int (*check)(pnp_dev *, struct resource *))
{
    res->start = rule.min;
    res->end = res->start + rule.size - 1;
    while (!check(dev, res)) {
        res->start += rule.align;
        res->end = res->start + rule.size - 1;
        if (res->start > rule.max || !rule.align)
            return false;
    }
    return true;
}

int pnp_assign_port(pnp_dev *dev, struct pnp_port *rule, int idx)
{
    if (pnp_find_resource(dev, rule->flags, IORESOURCE_IO, idx))
        return 0;

    struct resource res{};
    res.flags = rule->flags | IORESOURCE_AUTO | IORESOURCE_IO;
    if (!rule->size) {
        res.flags |= IORESOURCE_DISABLED;
        goto add;
    }
    if (!place_range(dev, &res, *rule, pnp_check_port))
        return -EBUSY;
add:
    pnp_add_io_resource(dev, res.start, res.end, res.flags & ~IORESOURCE_TYPE_BITS);
    return 0;
}

int pnp_assign_mem(pnp_dev *dev, struct pnp_mem *rule, int idx)
{
    if (pnp_find_resource(dev, rule->flags, IORESOURCE_MEM, idx))
        return 0;

    struct resource res{};
    res.flags = rule->flags | IORESOURCE_AUTO | IORESOURCE_MEM;
    if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
        res.flags |= IORESOURCE_READONLY;
    if (rule->flags & IORESOURCE_MEM_CACHEABLE)
        res.flags |= PNP_RES_MEM_CACHEABLE;
    if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
        res.flags |= PNP_RES_MEM_RANGELENGTH;
    if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
        res.flags |= PNP_RES_MEM_SHADOWABLE;
    if (!rule->size) {
        res.flags |= IORESOURCE_DISABLED;
        goto add;
    }
    if (!place_range(dev, &res, *rule, pnp_check_mem))
        return -EBUSY;
add:
    pnp_add_mem_resource(dev, res.start, res.end, res.flags & ~IORESOURCE_TYPE_BITS);
    return 0;
}

int pnp_assign_irq(pnp_dev *dev, struct pnp_irq *rule, int idx)
{
    // The order in which free ISA lines are tried: rarely wired ones first.
    static const unsigned char xtab[16] = {5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2};

    if (pnp_find_resource(dev, rule->flags, IORESOURCE_IRQ, idx))
        return 0;

    struct resource res{};
    res.flags = rule->flags | IORESOURCE_AUTO;
    if (bitmap_empty(rule->map.bits, PNP_IRQ_NR)) {
        res.flags |= IORESOURCE_DISABLED;
        res.start = (resource_size_t)-1;
        goto add;
    }
    // Lines above the ISA range need no test.
    res.start = find_next_bit(rule->map.bits, PNP_IRQ_NR, 16);
    if (res.start < PNP_IRQ_NR)
        goto add;
    for (unsigned char irq : xtab) {
        if (test_bit(irq, rule->map.bits)) {
            res.start = irq;
            res.end = irq;
            res.flags |= IORESOURCE_IRQ;
            if (pnp_check_irq(dev, &res)) {
                res.flags &= ~IORESOURCE_IRQ;
                goto add;
            }
            res.flags &= ~IORESOURCE_IRQ;
        }
    }
    if (rule->flags & IORESOURCE_IRQ_OPTIONAL) {
        res.start = (resource_size_t)-1;
        res.flags |= IORESOURCE_DISABLED;
        goto add;
    }
    return -EBUSY;
add:
    pnp_add_irq_resource(dev, (int)res.start, (int)res.flags);
    return 0;
}

int pnp_assign_dma(pnp_dev *dev, struct pnp_dma *rule, int idx)
{
    static const unsigned char xtab[8] = {1, 3, 5, 6, 7, 0, 2, 4};

    if (pnp_find_resource(dev, rule->flags, IORESOURCE_DMA, idx))
        return 0;

    struct resource res{};
    res.flags = rule->flags | IORESOURCE_AUTO;
    if (!rule->map) {
        res.flags |= IORESOURCE_DISABLED;
        res.start = (resource_size_t)-1;
        goto add;
    }
    for (unsigned char ch : xtab) {
        if (rule->map & (1u << ch)) {
            res.start = ch;
            res.end = ch;
            res.flags |= IORESOURCE_DMA;
            if (pnp_check_dma(dev, &res)) {
                res.flags &= ~IORESOURCE_DMA;
                goto add;
            }
            res.flags &= ~IORESOURCE_DMA;
        }
    }
    return -EBUSY;
add:
    pnp_add_dma_resource(dev, (int)res.start, (int)res.flags);
    return 0;
}

} // namespace

int pnp_assign_resources(struct pnp_dev *dev, int set)
{
    int nport = 0, nmem = 0, nirq = 0, ndma = 0;
    int ret = 0;

    mutex_lock(&pnp_res_mutex);
    pnp_clean_resource_table(dev);

    struct pnp_option *option;
    pnp_for_each_option(option, dev)
    {
        if (pnp_option_is_dependent(option) && pnp_option_set(option) != (unsigned int)set)
            continue;
        switch (option->type) {
        case IORESOURCE_IO:
            ret = pnp_assign_port(dev, &option->u.port, nport++);
            break;
        case IORESOURCE_MEM:
            ret = pnp_assign_mem(dev, &option->u.mem, nmem++);
            break;
        case IORESOURCE_IRQ:
            ret = pnp_assign_irq(dev, &option->u.irq, nirq++);
            break;
        case IORESOURCE_DMA:
            ret = pnp_assign_dma(dev, &option->u.dma, ndma++);
            break;
        default:
            ret = -EINVAL;
            break;
        }
        if (ret < 0)
            break;
    }

    if (ret < 0) {
        // A failed try leaves nothing automatic behind.
        pnp_clean_resource_table(dev);
        mutex_unlock(&pnp_res_mutex);
        return ret;
    }
    mutex_unlock(&pnp_res_mutex);
    return 0;
}

int pnp_auto_config_dev(struct pnp_dev *dev)
{
    if (!pnp_can_configure(dev))
        return -ENODEV;

    int ret = pnp_assign_resources(dev, 0);
    if (ret == 0)
        return 0;
    for (unsigned int i = 1; i < dev->num_dependent_sets; i++) {
        ret = pnp_assign_resources(dev, (int)i);
        if (ret == 0)
            return 0;
    }
    dev_err(&dev->dev, "unable to assign resources\n");
    return ret;
}

int pnp_start_dev(struct pnp_dev *dev)
{
    if (!pnp_can_write(dev))
        return -EINVAL;
    if (dev->protocol->set(dev) < 0) {
        dev_err(&dev->dev, "activation failed\n");
        return -EIO;
    }
    dev_info(&dev->dev, "activated\n");
    return 0;
}

int pnp_stop_dev(struct pnp_dev *dev)
{
    if (!pnp_can_disable(dev))
        return -EINVAL;
    if (dev->protocol->disable(dev) < 0) {
        dev_err(&dev->dev, "disable failed\n");
        return -EIO;
    }
    dev_info(&dev->dev, "disabled\n");
    return 0;
}

int pnp_activate_dev(struct pnp_dev *dev)
{
    if (dev->active)
        return 0;
    if (pnp_auto_config_dev(dev))
        return -EBUSY;
    int error = pnp_start_dev(dev);
    if (error)
        return error;
    dev->active = 1;
    return 0;
}

int pnp_disable_dev(struct pnp_dev *dev)
{
    if (!dev->active)
        return 0;
    int error = pnp_stop_dev(dev);
    if (error)
        return error;
    dev->active = 0;

    mutex_lock(&pnp_res_mutex);
    pnp_clean_resource_table(dev);
    mutex_unlock(&pnp_res_mutex);
    return 0;
}
