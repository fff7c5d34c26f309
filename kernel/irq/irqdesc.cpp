// IRQ descriptors: allocation, lookup, start-up and statistics.
//
// Descriptors live in a radix tree keyed by IRQ number; lookups take no
// lock.  The first NR_IRQS of them are mirrored in a flat table, so that
// the interrupt path finds its descriptor with one load instead of a walk
// of the tree; the table changes only where the tree does, under the same
// lock, and is published after the tree (a reader that finds a pointer
// finds an initialised descriptor).  Allocation and freeing run in process context under
// `sparse_irq_lock`, which also guards `allocated_irqs`.  Nothing here runs
// a handler.
#include "internals.h"

#include <tovix/export.h>
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel_stat.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/slab.h>

extern "C" {

int nr_irqs = NR_IRQS;
cpumask irq_default_affinity;
bool noirqdebug;
// The flat mirror; the pipeline's dispatch reads it in line.
struct irq_desc *irq_desc_direct[NR_IRQS];

} // extern "C"

DEFINE_PER_CPU(struct kernel_stat, kstat);

namespace {

RADIX_TREE(irq_desc_tree, GFP_KERNEL_CTX);

// Both under sparse_irq_lock.
int desc_tree_insert(unsigned int irq, struct irq_desc *desc)
{
    int err = radix_tree_insert(&irq_desc_tree, irq, desc);
    if (!err && irq < NR_IRQS)
        __atomic_store_n(&irq_desc_direct[irq], desc, __ATOMIC_RELEASE);
    return err;
}

void desc_tree_delete(unsigned int irq)
{
    if (irq < NR_IRQS)
        __atomic_store_n(&irq_desc_direct[irq], nullptr, __ATOMIC_RELEASE);
    radix_tree_delete(&irq_desc_tree, irq);
}
DEFINE_MUTEX(sparse_irq_lock);
bitmap_word allocated_irqs[BITS_TO_LONGS(IRQ_BITMAP_BITS)];

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node, struct module *owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.handler_data = nullptr;
    desc->irq_data.msi_desc = nullptr;
    desc->irq_data.node = (unsigned int)node;
    irq_settings_clr(desc, _IRQF_MODIFY_MASK);
    irqd_set(desc, IRQD_IRQ_DISABLED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    desc->core_internal_state__do_not_mess_with_it = OFLUX_IRQS_NEEDS_STARTUP;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
    cpumask_copy(&desc->irq_data.affinity, &irq_default_affinity);
    cpumask_clear(&desc->pending_mask);
    raw_spin_lock_init(&desc->lock);
    __init_waitqueue_head(&desc->wait_for_threads, nullptr, nullptr);
}

struct irq_desc *alloc_desc(unsigned int irq, int node, struct module *owner)
{
    auto *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(struct irq_desc), GFP_KERNEL_CTX));
    if (!desc)
        return nullptr;
    desc->kstat_irqs = alloc_percpu(unsigned int);
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    desc_set_defaults(irq, desc, node, owner);
    return desc;
}

void free_desc(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    unregister_irq_proc(irq, desc);
    {
        mutex_guard g(sparse_irq_lock);
        desc_tree_delete(irq);
    }
    free_percpu(desc->kstat_irqs);
    kfree(desc);
}

int alloc_descs(unsigned int start, unsigned int cnt, int node, struct module *owner)
{
    for (unsigned int i = 0; i < cnt; i++) {
        struct irq_desc *desc = alloc_desc(start + i, node, owner);
        int err = desc ? 0 : -ENOMEM;
        if (desc) {
            mutex_guard g(sparse_irq_lock);
            err = desc_tree_insert(start + i, desc);
        }
        if (err) {
            if (desc) {
                free_percpu(desc->kstat_irqs);
                kfree(desc);
            }
            while (i--)
                free_desc(start + i);
            mutex_guard g(sparse_irq_lock);
            bitmap_clear(allocated_irqs, start, cnt);
            return -ENOMEM;
        }
    }
    return (int)start;
}

} // namespace

extern "C" {

struct irq_desc *irq_to_desc(unsigned int irq)
{
    if (__builtin_expect(irq < NR_IRQS, 1))
        return __atomic_load_n(&irq_desc_direct[irq], __ATOMIC_ACQUIRE);
    return static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc) { desc->handle_irq(irq, desc); }

int generic_handle_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    generic_handle_irq_desc(irq, desc);
    return 0;
}

int __init early_irq_init(void)
{
    cpumask_setall(&irq_default_affinity);

    int initcnt = arch_probe_nr_irqs();
    printk(KERN_INFO "NR_IRQS:%d nr_irqs:%d %d\n", NR_IRQS, nr_irqs, initcnt);

    if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
        nr_irqs = IRQ_BITMAP_BITS;
    if (WARN_ON(initcnt > IRQ_BITMAP_BITS))
        initcnt = IRQ_BITMAP_BITS;
    if (initcnt > nr_irqs)
        nr_irqs = initcnt;

    for (int i = 0; i < initcnt; i++) {
        struct irq_desc *desc = alloc_desc((unsigned int)i, 0, nullptr);
        if (WARN_ON(!desc))
            break;
        set_bit((unsigned long)i, allocated_irqs);
        mutex_guard g(sparse_irq_lock);
        WARN_ON(desc_tree_insert((unsigned int)i, desc));
    }
    return arch_early_irq_init();
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = (unsigned int)irq;
    } else {
        // Dynamic IRQs stay above the interrupt-controller pins.
        from = arch_dynirq_lower_bound(from);
    }

    unsigned int start;
    {
        mutex_guard g(sparse_irq_lock);
        start = (unsigned int)bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
        if (irq >= 0 && start != (unsigned int)irq)
            return -EEXIST;
        if (start + cnt > (unsigned int)nr_irqs) {
            if (start + cnt > IRQ_BITMAP_BITS)
                return -ENOMEM;
            nr_irqs = (int)(start + cnt);
        }
        bitmap_set(allocated_irqs, start, cnt);
    }
    return alloc_descs(start, cnt, node, owner);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
        return;
    for (unsigned int i = 0; i < cnt; i++)
        free_desc(from + i);
    mutex_guard g(sparse_irq_lock);
    bitmap_clear(allocated_irqs, from, cnt);
}

unsigned int irq_alloc_hwirqs(int cnt, int node)
{
    int irq = __irq_alloc_descs(-1, 0, (unsigned int)cnt, node, nullptr);
    if (irq < 0)
        return 0;
    int i;
    for (i = irq; i < irq + cnt; i++) {
        if (arch_setup_hwirq((unsigned int)i, node))
            goto err;
        irq_clear_status_flags((unsigned int)i, IRQ_NOREQUEST);
    }
    return (unsigned int)irq;

err:
    for (i--; i >= irq; i--) {
        irq_set_status_flags((unsigned int)i, IRQ_NOREQUEST | IRQ_NOPROBE);
        arch_teardown_hwirq((unsigned int)i);
    }
    irq_free_descs((unsigned int)irq, (unsigned int)cnt);
    return 0;
}

void irq_free_hwirqs(unsigned int from, int cnt)
{
    for (unsigned int i = from; i < from + (unsigned int)cnt; i++) {
        irq_set_status_flags(i, IRQ_NOREQUEST | IRQ_NOPROBE);
        arch_teardown_hwirq(i);
    }
    irq_free_descs(from, (unsigned int)cnt);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
    return (unsigned int)find_next_bit(allocated_irqs, (unsigned long)nr_irqs, offset);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check) {
        bool percpu = irq_settings_has(desc, IRQ_PER_CPU_DEVID);
        if ((check & IRQ_GET_DESC_CHECK_GLOBAL) && percpu)
            return nullptr;
        if ((check & IRQ_GET_DESC_CHECK_PERCPU) && !percpu)
            return nullptr;
    }
    if (bus)
        chip_bus_lock(desc);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL_CTX));
    if (!desc->percpu_enabled)
        return -ENOMEM;
    irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
    return 0;
}

// ---- Statistics.

void kstat_incr_irq_this_cpu(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc)
        kstat_incr_irqs_this_cpu(irq, desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, (unsigned int)cpu) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->kstat_irqs)
        return 0;
    unsigned int sum = 0, cpu;
    for_each_possible_cpu(cpu)
        sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
    return sum;
}

unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu) { return per_cpu(kstat, (unsigned int)cpu).softirqs[nr]; }

} // extern "C"


// Interrupt controllers in modules (GPIO chips) build their lines with these.
EXPORT_SYMBOL_GPL(__irq_alloc_descs);
EXPORT_SYMBOL_GPL(irq_free_descs);
