// Per-CPU-devid IRQs: one line number that every CPU has a private copy of
// (a local timer, an inter-processor interrupt).  The line carries a single
// action whose cookie is a per-CPU pointer; each CPU turns the line on and
// off for itself, and `percpu_enabled` says which CPUs have it on.  Such a
// line is never shut down or shared, and its action is never threaded.
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>

namespace {

// The chip's slow-bus lock for the scope of a change.
class bus_guard {
public:
    explicit bus_guard(struct irq_desc *desc) : desc_(desc) { chip_bus_lock(desc_); }
    ~bus_guard() { chip_bus_sync_unlock(desc_); }
    bus_guard(const bus_guard &) = delete;
    bus_guard &operator=(const bus_guard &) = delete;

private:
    struct irq_desc *desc_;
};

bool is_percpu_devid(const struct irq_desc *desc) { return desc && irq_settings_has(desc, IRQ_PER_CPU_DEVID); }

// Takes the action off the line unless some CPU still has the line on: its
// next interrupt would find no handler.
struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    desc->action = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);
    module_put(desc->owner);
    return action;
}

} // namespace

extern "C" {

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!is_percpu_devid(desc))
        return -EINVAL;
    bus_guard g(desc);
    return __setup_irq(irq, desc, act);
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
    if (!percpu_dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !is_percpu_devid(desc))
        return -EINVAL;

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL_CTX));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = percpu_dev_id;

    int ret;
    {
        bus_guard g(desc);
        ret = __setup_irq(irq, desc, action);
    }
    if (ret)
        kfree(action);
    return ret;
}
EXPORT_SYMBOL_GPL(request_percpu_irq);

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (is_percpu_devid(desc))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *percpu_dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!is_percpu_devid(desc))
        return;
    bus_guard g(desc);
    kfree(__free_percpu_irq(irq, percpu_dev_id));
}
EXPORT_SYMBOL_GPL(free_percpu_irq);

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned long flags;
    struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    // The descriptor lock keeps this task on its CPU.
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    type &= IRQ_TYPE_SENSE_MASK;
    if (type) {
        int ret = __irq_set_trigger(desc, irq, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", irq);
            __irq_put_desc_unlock(desc, flags, false);
            return;
        }
    }
    irq_percpu_enable(desc, cpu);
    __irq_put_desc_unlock(desc, flags, false);
}
EXPORT_SYMBOL_GPL(enable_percpu_irq);

void disable_percpu_irq(unsigned int irq)
{
    unsigned long flags;
    struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, (unsigned int)raw_smp_processor_id());
    __irq_put_desc_unlock(desc, flags, false);
}
EXPORT_SYMBOL_GPL(disable_percpu_irq);

} // extern "C"
