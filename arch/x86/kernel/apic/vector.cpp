// Device vectors: which vector each IRQ arrives on and which CPUs have it
// installed in their vector_irq, their assignment and release, the moves
// an affinity change starts and the clean-up of the vectors a move left
// behind, and the vectors of dynamically allocated IRQs.
//
// vector_lock covers every cfg's vector, domain and move state together
// with every CPU's vector_irq.  It is a pipeline hard lock: the pipeline
// looks vectors up for the head domain too.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/oflux.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>

namespace {

// Where the last search ended: the next one starts 16 vectors further, so
// that consecutive devices land in different priority classes.
int current_vector = FIRST_EXTERNAL_VECTOR + VECTOR_OFFSET_START;
int current_offset = VECTOR_OFFSET_START % 16;

bool vector_free_on(int vector, const struct cpumask *cpus)
{
    unsigned int cpu;
    for_each_cpu_and(cpu, cpus, cpu_online_mask) {
        if (per_cpu(vector_irq, cpu)[vector] > VECTOR_UNDEFINED)
            return false;
    }
    return true;
}

void __send_cleanup_vector(struct irq_cfg *cfg)
{
    cpumask cleanup;
    cpumask_and(&cleanup, &cfg->old_domain, cpu_online_mask);
    apic->send_IPI_mask(&cleanup, IRQ_MOVE_CLEANUP_VECTOR);
    cfg->move_in_progress = 0;
}

// The move is complete once the IRQ arrived on its new vector on a CPU of
// the new domain: nothing can reach the old vectors any more.
void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
    if (__builtin_expect(!cfg->move_in_progress, 1))
        return;
    unsigned int me = raw_smp_processor_id();
    if (vector == cfg->vector && cpumask_test_cpu(me, &cfg->domain))
        __send_cleanup_vector(cfg);
}

} // namespace

extern "C" {

DEFINE_OFLUX_SPINLOCK(vector_lock);

void lock_vector_lock(void) { arch_spin_lock(&vector_lock.arch_lock); }

void unlock_vector_lock(void) { arch_spin_unlock(&vector_lock.arch_lock); }

int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
    if (cfg->move_in_progress)
        return -EBUSY;

    int err = -ENOSPC;
    cpumask share;
    cpumask_clear(&cfg->old_domain);
    unsigned int cpu = cpumask_first_and(mask, cpu_online_mask);
    while (cpu < nr_cpu_ids) {
        apic->vector_allocation_domain((int)cpu, &share, mask);

        if (cpumask_subset(&share, &cfg->domain)) {
            // Already installed there: at most the domain shrinks, and
            // the CPUs it drops keep the vector until the clean-up.
            err = 0;
            if (cpumask_equal(&share, &cfg->domain))
                break;
            cpumask_andnot(&cfg->old_domain, &cfg->domain, &share);
            cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
            cpumask_and(&cfg->domain, &cfg->domain, &share);
            break;
        }

        int vector = current_vector;
        int offset = current_offset;
        bool full = false;
        for (;;) {
            device_vector_step(&vector, &offset, first_system_vector);
            if (vector == current_vector) {
                full = true;
                break;
            }
            if (test_bit(vector, used_vectors) || !vector_free_on(vector, &share))
                continue;
            break;
        }
        if (full) {
            // No vector free on this set: try the CPUs of mask outside it.
            cpumask rest;
            cpumask_or(&cfg->old_domain, &cfg->old_domain, &share);
            cpumask_andnot(&rest, mask, &cfg->old_domain);
            cpu = cpumask_first_and(&rest, cpu_online_mask);
            continue;
        }

        current_vector = vector;
        current_offset = offset;
        if (cfg->vector) {
            cpumask_copy(&cfg->old_domain, &cfg->domain);
            cfg->move_in_progress = cpumask_intersects(&cfg->old_domain, cpu_online_mask);
        }
        unsigned int c;
        for_each_cpu_and(c, &share, cpu_online_mask)
            per_cpu(vector_irq, c)[vector] = irq;
        cfg->vector = (u8)vector;
        cpumask_copy(&cfg->domain, &share);
        err = 0;
        break;
    }
    return err;
}

int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
    int err = __assign_irq_vector(irq, cfg, mask);
    __oflux_spin_unlock_irqrestore(&vector_lock, flags);
    return err;
}

void __clear_irq_vector(int irq, struct irq_cfg *cfg)
{
    BUG_ON(!cfg->vector);

    unsigned int cpu;
    int vector = cfg->vector;
    for_each_cpu_and(cpu, &cfg->domain, cpu_online_mask)
        per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
    cfg->vector = 0;
    cpumask_clear(&cfg->domain);

    if (__builtin_expect(!cfg->move_in_progress, 1))
        return;
    // The CPUs of an unfinished move still hold the old vector.
    for_each_cpu_and(cpu, &cfg->old_domain, cpu_online_mask) {
        for (vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
            if (per_cpu(vector_irq, cpu)[vector] != irq)
                continue;
            per_cpu(vector_irq, cpu)[vector] = VECTOR_UNDEFINED;
            break;
        }
    }
    cfg->move_in_progress = 0;
}

void clear_irq_vector(int irq, struct irq_cfg *cfg)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
    __clear_irq_vector(irq, cfg);
    __oflux_spin_unlock_irqrestore(&vector_lock, flags);
}

void __setup_vector_irq(int cpu)
{
    auto *table = &per_cpu(vector_irq, (unsigned int)cpu);

    for (int irq = 0; irq < nr_irqs; irq++) {
        struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
        if (!cfg || !cfg->vector || !cpumask_test_cpu((unsigned int)cpu, &cfg->domain))
            continue;
        (*table)[cfg->vector] = irq;
    }
    // The pipeline dispatches the move clean-up as IRQ 32, and every system
    // vector as its own pipeline IRQ.
    (*table)[IRQ_MOVE_CLEANUP_VECTOR] = IRQ_MOVE_CLEANUP_IRQ;
    for (int vector = first_system_vector; vector < NR_VECTORS; vector++) {
        if (test_bit(vector, used_vectors))
            (*table)[vector] = vector + SYSTEM_VECTOR_IRQ_OFFSET;
    }
    // Whatever the CPU held from before it went offline is stale.
    for (int vector = 0; vector < NR_VECTORS; vector++) {
        if (test_bit(vector, used_vectors))
            continue;
        int irq = (*table)[vector];
        if (irq <= VECTOR_UNDEFINED)
            continue;
        struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
        if (!cfg || !cpumask_test_cpu((unsigned int)cpu, &cfg->domain))
            (*table)[vector] = VECTOR_UNDEFINED;
    }
}

void send_cleanup_vector(struct irq_cfg *cfg) { __send_cleanup_vector(cfg); }

void irq_complete_move(struct irq_cfg *cfg)
{
    struct pt_regs *regs = get_irq_regs();
    if (regs)
        __irq_complete_move(cfg, ~regs->orig_ax & 0xff);
}

// True when moving irq to mask keeps its vector (the CPUs it would be
// installed on for mask already have it), so that only the destination
// changes: one register write, with nothing in between to misdeliver.
bool irq_move_keeps_vector(int irq, const struct cpumask *mask)
{
    struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
    unsigned int cpu = cpumask_first_and(mask, cpu_online_mask);
    if (!cfg || !cfg->vector || cfg->move_in_progress || cpu >= nr_cpu_ids)
        return false;
    unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
    cpumask share;
    apic->vector_allocation_domain((int)cpu, &share, mask);
    bool keeps = cpumask_subset(&share, &cfg->domain);
    __oflux_spin_unlock_irqrestore(&vector_lock, flags);
    return keeps;
}

void irq_force_complete_move(int irq)
{
    struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
    if (cfg)
        __irq_complete_move(cfg, cfg->vector);
}

// Vector 0x20, in the root domain: the pipeline wrote the EOI already.
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();

    unsigned int me = raw_smp_processor_id();
    for (int vector = FIRST_EXTERNAL_VECTOR + 1; vector < NR_VECTORS; vector++) {
        if (test_bit(vector, used_vectors))
            continue;
        int irq = this_cpu_read(vector_irq[vector]);
        if (irq <= VECTOR_UNDEFINED)
            continue;
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (!desc)
            continue;
        struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
        if (!cfg)
            continue;

        raw_spin_lock(&desc->lock);
        // A move still under way, or the vector the IRQ uses here now.
        if (cfg->move_in_progress || (vector == cfg->vector && cpumask_test_cpu(me, &cfg->domain))) {
            raw_spin_unlock(&desc->lock);
            continue;
        }
        // One more interrupt is already requested on the old vector: let it
        // arrive, and look again afterwards.
        u32 irr = apic_read(APIC_IRR + (u32)(vector / 32) * 0x10);
        if (irr & (1u << (vector % 32))) {
            apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
            raw_spin_unlock(&desc->lock);
            continue;
        }
        unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
        this_cpu_write(vector_irq[vector], VECTOR_UNDEFINED);
        __oflux_spin_unlock_irqrestore(&vector_lock, flags);
        raw_spin_unlock(&desc->lock);
    }

    irq_exit();
    set_irq_regs(old_regs);
}

int arch_setup_hwirq(unsigned int irq, int node)
{
    struct irq_cfg *cfg = alloc_irq_cfg(irq, node);
    if (!cfg)
        return -ENOMEM;

    unsigned long flags = __oflux_spin_lock_irqsave(&vector_lock);
    int ret = __assign_irq_vector((int)irq, cfg, apic->target_cpus());
    __oflux_spin_unlock_irqrestore(&vector_lock, flags);

    if (ret)
        free_irq_cfg(irq, cfg);
    else
        irq_set_chip_data(irq, cfg);
    return ret;
}

void arch_teardown_hwirq(unsigned int irq)
{
    struct irq_cfg *cfg = irq_cfg(irq);
    if (!cfg)
        return;
    if (cfg->vector)
        clear_irq_vector((int)irq, cfg);
    irq_set_chip_data(irq, nullptr);
    free_irq_cfg(irq, cfg);
}

void native_compose_msi_msg(struct pci_dev *, unsigned int irq, unsigned int dest, struct msi_msg *msg, u8)
{
    struct irq_cfg *cfg = irq_cfg(irq);
    if (!cfg)
        return;
    msi_compose(msg, dest, cfg->vector, apic->irq_dest_mode != 0, apic->irq_delivery_mode != 0);
}

} // extern "C"
