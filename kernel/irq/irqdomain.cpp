// IRQ domains: hardware line numbers of one controller to IRQ numbers and
// back.  The list and the associations change under irq_domain_mutex
// (process context); the reverse tree's insertions and deletions also
// under revmap_trees_mutex, so that irq_find_mapping can read it in an RCU
// read section from any context.  The firmware node is an opaque token:
// every message prints it as "<no-node>".
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqdomain.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>

namespace {

LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);
struct irq_domain *irq_default_domain;

const char *node_text(struct device_node *) { return "<no-node>"; }
const char *domain_name(struct irq_domain *d) { return d && d->name ? d->name : ""; }

bool domain_matches(struct irq_domain *d, struct device_node *node)
{
    if (d->ops->match)
        return d->ops->match(d, node);
    return d->of_node && d->of_node == node;
}

} // namespace

extern "C" {

const struct irq_domain_ops irq_domain_simple_ops = {
    .match = nullptr,
    .map = nullptr,
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onetwocell,
};

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
    size_t bytes = sizeof(struct irq_domain) + sizeof(unsigned int) * (size_t)size;
    auto *domain = static_cast<struct irq_domain *>(kzalloc(bytes, GFP_KERNEL_CTX));
    if (WARN_ON(!domain))
        return nullptr;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL_CTX);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->of_node = of_node;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = (unsigned int)size;
    domain->revmap_direct_max_irq = (unsigned int)direct_max;

    mutex_lock(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    pr_debug("irq: Added domain %s\n", domain_name(domain));
    return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    // Every mapping should have been disposed of by now.
    WARN_ON(domain->revmap_tree.rnode);
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    pr_debug("irq: Removed domain %s\n", domain_name(domain));
    kfree(domain);
}

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(of_node, (int)size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        int rc = irq_alloc_descs((int)first_irq, first_irq, size, 0);
        if (rc < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(domain, first_irq, 0, (int)size);
    }
    return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(of_node, (int)(first_hwirq + size), first_hwirq + size, 0,
                                                 ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
    return domain;
}

struct irq_domain *irq_find_host(struct device_node *node)
{
    struct irq_domain *found = nullptr;
    mutex_lock(&irq_domain_mutex);
    struct irq_domain *h;
    list_for_each_entry(h, &irq_domain_list, link)
    {
        if (domain_matches(h, node)) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

void irq_set_default_host(struct irq_domain *domain)
{
    pr_debug("irq: Default domain set to @0x%p\n", domain);
    irq_default_domain = domain;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (unsigned int)hwirq,
             domain_name(domain)))
        return -EINVAL;
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
        return -EINVAL;

    mutex_lock(&irq_domain_mutex);
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret != 0) {
            // -EPERM is a driver's quiet refusal.
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain_name(domain),
                        hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            mutex_unlock(&irq_domain_mutex);
            return ret;
        }
        // The first chip bound names a domain that has no name.
        if (!domain->name && irq_data->chip)
            domain->name = irq_data->chip->name;
    }

    if (hwirq < domain->revmap_size) {
        __atomic_store_n(&domain->linear_revmap[hwirq], virq, __ATOMIC_RELEASE);
    } else {
        mutex_lock(&revmap_trees_mutex);
        radix_tree_insert(&domain->revmap_tree, (u32)hwirq, irq_data);
        mutex_unlock(&revmap_trees_mutex);
    }
    mutex_unlock(&irq_domain_mutex);

    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count)
{
    pr_debug("irq: %s(%s, irqbase=%i, hwbase=%i, count=%i)\n", "irq_domain_associate_many",
             node_text(domain->of_node), irq_base, (int)hwirq_base, count);
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned long)i);
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count)
{
    int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, 0);
    if (ret < 0)
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;

    // "No map" domains use the hardware number as the IRQ number.
    if (hwirq < domain->revmap_direct_max_irq) {
        struct irq_data *data = irq_get_irq_data((unsigned int)hwirq);
        if (data && data->domain == domain && data->hwirq == hwirq)
            return (unsigned int)hwirq;
    }
    if (hwirq < domain->revmap_size)
        return __atomic_load_n(&domain->linear_revmap[hwirq], __ATOMIC_ACQUIRE);

    rcu_read_lock();
    auto *data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, (u32)hwirq));
    unsigned int virq = data ? data->irq : 0;
    rcu_read_unlock();
    return virq;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;

    int virq = irq_alloc_desc_from(1, 0);
    if (virq <= 0) {
        pr_debug("irq: create_direct virq allocation failed\n");
        return 0;
    }
    if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
        pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
        irq_free_desc((unsigned int)virq);
        return 0;
    }
    pr_debug("irq: create_direct obtained virq %d\n", virq);
    if (irq_domain_associate(domain, (unsigned int)virq, (unsigned long)virq)) {
        irq_free_desc((unsigned int)virq);
        return 0;
    }
    return (unsigned int)virq;
}

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    pr_debug("irq: irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
        return 0;
    }

    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        pr_debug("irq: -> existing mapping on virq %d\n", virq);
        return virq;
    }

    // The IRQ number equal to the hardware number when it is free.
    unsigned int hint = (unsigned int)(hwirq % (unsigned long)nr_irqs);
    if (!hint)
        hint = 1;
    int v = irq_alloc_desc_from(hint, 0);
    if (v <= 0)
        v = irq_alloc_desc_from(1, 0);
    if (v <= 0) {
        pr_debug("irq: -> virq allocation failed\n");
        return 0;
    }
    if (irq_domain_associate(domain, (unsigned int)v, hwirq)) {
        irq_free_desc((unsigned int)v);
        return 0;
    }
    pr_debug("irq: irq %lu on domain %s mapped to virtual irq %u\n", hwirq, domain_name(domain),
             (unsigned int)v);
    return (unsigned int)v;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *spec)
{
    struct irq_domain *domain = spec->np ? irq_find_host(spec->np) : irq_default_domain;
    if (!domain) {
        pr_warn("irq: no irq domain found for %s !\n", node_text(spec->np));
        return 0;
    }

    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (domain->ops->xlate == nullptr) {
        hwirq = spec->args[0];
    } else if (domain->ops->xlate(domain, spec->np, spec->args, (unsigned int)spec->args_count, &hwirq, &type)) {
        return 0;
    }

    unsigned int virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return virq;

    if (type != IRQ_TYPE_NONE) {
        struct irq_data *data = irq_get_irq_data(virq);
        if (data && type != irqd_get_trigger_type(data))
            irq_set_irq_type(virq, type);
    }
    return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (!virq || !irq_data)
        return;
    struct irq_domain *domain = irq_data->domain;
    if (WARN_ON(domain == nullptr))
        return;
    unsigned long hwirq = irq_data->hwirq;
    // Only an IRQ that the domain maps back to itself is its to release.
    if (WARN(irq_find_mapping(domain, hwirq) != virq, "virq%i doesn't exist; cannot disassociate\n", virq))
        return;

    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    // Nobody may be left in a handler of the line.
    synchronize_irq(virq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, virq);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    if (hwirq < domain->revmap_size) {
        __atomic_store_n(&domain->linear_revmap[hwirq], 0u, __ATOMIC_RELEASE);
    } else {
        mutex_lock(&revmap_trees_mutex);
        radix_tree_delete(&domain->revmap_tree, (u32)hwirq);
        mutex_unlock(&revmap_trees_mutex);
    }
    irq_free_desc(virq);
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] : IRQ_TYPE_NONE;
    return 0;
}

} // extern "C"
