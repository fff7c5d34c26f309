// Generic interrupt chips: ready-made chip operations for simple
// memory-mapped controllers, driven by the register offsets of each chip
// type and a cache of the mask register.  Every register write and cache
// update is made under the chip's hard lock with hardware interrupts
// masked: the pipeline's acknowledge step may run them from the head
// domain on any CPU.
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/irq_generic.h>
#include <tovix/irqdomain.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/syscore_ops.h>

namespace {

LIST_HEAD(gc_list);
DEFINE_RAW_SPINLOCK(gc_lock);

struct irq_chip_generic *gc_of(struct irq_data *d) { return static_cast<struct irq_chip_generic *>(d->chip_data); }

void gc_write(struct irq_chip_generic *gc, unsigned long off, u32 val)
{
    writel(val, static_cast<char *>(gc->reg_base) + off);
}

u32 gc_read(struct irq_chip_generic *gc, unsigned long off) { return readl(static_cast<char *>(gc->reg_base) + off); }

class gc_hard_lock {
public:
    explicit gc_hard_lock(struct irq_chip_generic *gc) : gc_(gc), flags_(__oflux_spin_lock_irqsave(&gc->lock)) {}
    ~gc_hard_lock() { __oflux_spin_unlock_irqrestore(&gc_->lock, flags_); }
    gc_hard_lock(const gc_hard_lock &) = delete;
    gc_hard_lock &operator=(const gc_hard_lock &) = delete;

private:
    struct irq_chip_generic *gc_;
    unsigned long flags_;
};

void init_chip_generic(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                       void *reg_base, irq_flow_handler_t handler)
{
    struct irq_chip_type *ct = gc->chip_types;
    gc->lock = __OFLUX_SPIN_LOCK_UNLOCKED;
    gc->num_ct = (unsigned int)num_ct;
    gc->irq_base = irq_base;
    gc->reg_base = reg_base;
    ct->chip.name = name;
    ct->handler = handler;
    INIT_LIST_HEAD(&gc->list);
}

// Each chip type's mask cache: the shared one, read from the first type's
// mask register, or with IRQ_GC_MASK_CACHE_PER_TYPE its own.
void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
    struct irq_chip_type *ct = gc->chip_types;
    u32 *mskptr = &gc->mask_cache;
    unsigned long mskreg = ct->regs.mask;
    for (unsigned int i = 0; i < gc->num_ct; i++) {
        if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
            mskptr = &ct[i].mask_cache_priv;
            mskreg = ct[i].regs.mask;
        }
        ct[i].mask_cache = mskptr;
        if (flags & IRQ_GC_INIT_MASK_CACHE)
            *mskptr = gc_read(gc, mskreg);
    }
}

// The IRQ's bit: the chip's own calculation, else its position.
void set_irq_mask_bit(struct irq_chip_generic *gc, struct irq_data *d, unsigned int bit)
{
    struct irq_chip_type *ct = gc->chip_types;
    if (ct->chip.irq_calc_mask)
        ct->chip.irq_calc_mask(d);
    else
        d->mask = 1u << bit;
}

void bind_first_type(struct irq_chip_generic *gc, unsigned int virq, unsigned int clr, unsigned int set)
{
    struct irq_chip_type *ct = gc->chip_types;
    irq_set_chip_and_handler_name(virq, &ct->chip, ct->handler, nullptr);
    irq_set_chip_data(virq, gc);
    irq_modify_status(virq, clr, set);
}


} // namespace

extern "C" {

void irq_gc_noop(struct irq_data *) {}

void irq_gc_mask_disable_reg(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.disable, d->mask);
    *ct->mask_cache &= ~d->mask;
}

void irq_gc_mask_set_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    *ct->mask_cache |= d->mask;
    gc_write(gc, ct->regs.mask, *ct->mask_cache);
}

void irq_gc_mask_clr_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    *ct->mask_cache &= ~d->mask;
    gc_write(gc, ct->regs.mask, *ct->mask_cache);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.enable, d->mask);
    *ct->mask_cache |= d->mask;
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.ack, d->mask);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.ack, ~d->mask);
}

void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.mask, d->mask);
    gc_write(gc, ct->regs.ack, d->mask);
}

void irq_gc_eoi(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    gc_hard_lock l(gc);
    gc_write(gc, ct->regs.eoi, d->mask);
}

int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
    struct irq_chip_generic *gc = gc_of(d);
    if (!(d->mask & gc->wake_enabled))
        return -EINVAL;
    gc_hard_lock l(gc);
    if (on)
        gc->wake_active |= d->mask;
    else
        gc->wake_active &= ~d->mask;
    return 0;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
                                                void *reg_base, irq_flow_handler_t handler)
{
    size_t sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * (size_t)num_ct;
    auto *gc = static_cast<struct irq_chip_generic *>(kzalloc(sz, GFP_KERNEL_CTX));
    if (gc)
        init_chip_generic(gc, name, num_ct, irq_base, reg_base, handler);
    return gc;
}

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set)
{
    {
        unsigned long f;
        raw_spin_lock_irqsave(&gc_lock, f);
        list_add_tail(&gc->list, &gc_list);
        raw_spin_unlock_irqrestore(&gc_lock, f);
    }
    irq_gc_init_mask_cache(gc, flags);

    for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
        if (!(msk & 1))
            continue;
        if (!(flags & IRQ_GC_NO_MASK)) {
            struct irq_data *d = irq_get_irq_data(i);
            if (d)
                set_irq_mask_bit(gc, d, i - gc->irq_base);
        }
        bind_first_type(gc, i, clr, set);
        gc->irq_cnt = i - gc->irq_base + 1;
    }
}

int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = gc->chip_types;
    for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
        if (ct->type & type) {
            // The pipeline's acknowledge and end routines stay as bound.
            d->chip = &ct->chip;
            struct irq_desc *desc = container_of(d, struct irq_desc, irq_data);
            if (ct->handler)
                desc->handle_irq = ct->handler;
            return 0;
        }
    }
    return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
    {
        unsigned long f;
        raw_spin_lock_irqsave(&gc_lock, f);
        list_del(&gc->list);
        raw_spin_unlock_irqrestore(&gc_lock, f);
    }
    for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
        if (!(msk & 1))
            continue;
        irq_set_handler(i, nullptr);
        irq_set_chip(i, &no_irq_chip);
        irq_set_chip_data(i, nullptr);
        irq_modify_status(i, clr, set);
    }
}

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                   enum irq_gc_flags gcflags)
{
    if (d->gc)
        return -EBUSY;
    if (irqs_per_chip <= 0)
        return -EINVAL;
    int numchips = (int)((d->revmap_size + (unsigned int)irqs_per_chip - 1) / (unsigned int)irqs_per_chip);
    if (!numchips)
        return -EINVAL;

    // One allocation: the header, its pointer array, then the chips.
    size_t gc_sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
    gc_sz = (gc_sz + sizeof(long) - 1) & ~(sizeof(long) - 1);
    size_t head = sizeof(struct irq_domain_chip_generic) + (size_t)numchips * sizeof(struct irq_chip_generic *);
    head = (head + sizeof(long) - 1) & ~(sizeof(long) - 1);
    char *tmp = static_cast<char *>(kzalloc(head + (size_t)numchips * gc_sz, GFP_KERNEL_CTX));
    if (!tmp)
        return -ENOMEM;
    auto *dgc = reinterpret_cast<struct irq_domain_chip_generic *>(tmp);
    dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
    dgc->num_chips = (unsigned int)numchips;
    dgc->irq_flags_to_set = set;
    dgc->irq_flags_to_clear = clr;
    dgc->gc_flags = gcflags;
    d->gc = dgc;

    tmp += head;
    for (int i = 0; i < numchips; i++, tmp += gc_sz) {
        auto *gc = reinterpret_cast<struct irq_chip_generic *>(tmp);
        dgc->gc[i] = gc;
        init_chip_generic(gc, name, num_ct, (unsigned int)(i * irqs_per_chip), nullptr, handler);
        gc->domain = d;
        unsigned long f;
        raw_spin_lock_irqsave(&gc_lock, f);
        list_add_tail(&gc->list, &gc_list);
        raw_spin_unlock_irqrestore(&gc_lock, f);
    }
    d->name = name;
    return 0;
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
    struct irq_domain_chip_generic *dgc = d->gc;
    if (!dgc)
        return nullptr;
    unsigned int idx = hw_irq / dgc->irqs_per_chip;
    if (idx >= dgc->num_chips)
        return nullptr;
    return dgc->gc[idx];
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq)
{
    struct irq_domain_chip_generic *dgc = d->gc;
    if (!dgc)
        return -ENODEV;
    unsigned int idx = (unsigned int)(hw_irq / dgc->irqs_per_chip);
    if (idx >= dgc->num_chips)
        return -EINVAL;
    struct irq_chip_generic *gc = dgc->gc[idx];
    unsigned int bit = (unsigned int)(hw_irq % dgc->irqs_per_chip);

    if (gc->unused & (1ul << bit))
        return -ENOTSUPP;
    if (gc->installed & (1ul << bit))
        return -EBUSY;

    {
        gc_hard_lock l(gc);
        // The chip's first mapped line sets its caches up.
        if (!gc->installed)
            irq_gc_init_mask_cache(gc, dgc->gc_flags);
        gc->installed |= 1ul << bit;
    }

    struct irq_data *data = irq_get_irq_data(virq);
    if (!data)
        return -EINVAL;
    if (!(dgc->gc_flags & IRQ_GC_NO_MASK))
        set_irq_mask_bit(gc, data, bit);
    bind_first_type(gc, virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
    return 0;
}

const struct irq_domain_ops irq_generic_chip_ops = {
    .match = nullptr,
    .map = irq_map_generic_chip,
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onetwocell,
};

struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
    if (!gc->domain)
        return irq_get_irq_data(gc->irq_base);
    // The first installed line stands for the chip.
    if (!gc->installed)
        return nullptr;
    unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + (unsigned int)__builtin_ctzl(gc->installed));
    return virq ? irq_get_irq_data(virq) : nullptr;
}

int irq_gc_suspend(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list)
    {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_suspend) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_suspend(data);
        }
    }
    return 0;
}

void irq_gc_resume(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list)
    {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_resume) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_resume(data);
        }
    }
}

void irq_gc_shutdown(void)
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list)
    {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.irq_pm_shutdown) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                ct->chip.irq_pm_shutdown(data);
        }
    }
}

} // extern "C"

namespace {
struct syscore_ops irq_gc_syscore_ops = {
    .node = {nullptr, nullptr},
    .suspend = irq_gc_suspend,
    .resume = irq_gc_resume,
    .shutdown = irq_gc_shutdown,
};
} // namespace

static int __init irq_gc_init_ops(void)
{
    register_syscore_ops(&irq_gc_syscore_ops);
    return 0;
}
device_initcall(irq_gc_init_ops);
