// The pipeline's objects: domains, per-CPU stages, stall/unstall of the
// root and head stages, hard spinlocks, IRQ ownership and start-up.
#include <tovix/oflux.h>
#include <tovix/oflux_proc.h>
#include <tovix/export.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

#include "internal.h"

extern "C" {

struct oflux_domain oflux_root;
struct oflux_domain *oflux_head_domain = &oflux_root;
__oflux_spinlock_t __oflux_lock = __OFLUX_SPIN_LOCK_UNLOCKED;
unsigned int __oflux_printk_virq;
unsigned int __oflux_work_virq;

} // extern "C"

namespace {

// Bit i: virtual IRQ OFLUX_VIRQ_BASE + i is allocated.
u32 virtual_irq_map;

// The stage that pipeline internals use as current until early start-up
// has set up the real root stages: stalled, owned by the root domain.
constinit struct oflux_percpu_domain_data bootup_context = {
    .status = OFLUX_STALL_FLAG,
    .irqpend_himap = 0,
    .irqpend_mdmap = {},
    .irqpend_lomap = {},
    .irqheld_map = {},
    .irqall = {},
    .domain = &oflux_root,
    .coflags = 0,
};

} // namespace

// Shared with the co-kernel interface (internal.h).
namespace oflux {

// A CPU's record, found through that CPU's per-CPU offset.  Every
// possible CPU has an area of its own from the per-CPU set-up on; until
// then (offset 0, the linked copy) only the running CPU's record exists.
struct oflux_percpu_data *oflux_cpu_data(unsigned int cpu)
{
    if (cpu == (unsigned int)this_cpu_read(cpu_number))
        return __oflux_this_cpu_data();
    if (!per_cpu_offset(cpu))
        return nullptr;
    return per_cpu_ptr(&oflux_percpu, cpu);
}

void init_stage(struct oflux_domain *ipd)
{
    memset(ipd->irqs, 0, sizeof(ipd->irqs));
    mutex_init(&ipd->mutex);

    struct oflux_legacy_context *lc = &ipd->legacy;
    lc->domid = 0;
    lc->priority = ipd == &oflux_root ? 100 : 0;
    lc->pdd = nullptr;
    for (auto &h : lc->handlers)
        h = __oflux_null_handler;

    // The critical-section IPI, handled and sticky in every domain.
    struct oflux_irqdesc *d = &ipd->irqs[OFLUX_CRITICAL_IPI];
    d->ackfn = __oflux_ack_apic;
    d->handler = __oflux_do_critical_sync;
    d->cookie = nullptr;
    d->control = OFLUX_HANDLE_FLAG | OFLUX_STICKY_FLAG;
}

} // namespace oflux

using namespace oflux;

namespace {

void install_root_virq(unsigned int virq, oflux_irq_handler_t handler)
{
    struct oflux_irqdesc *d = &oflux_root.irqs[virq];
    d->ackfn = nullptr;
    d->handler = handler;
    d->cookie = nullptr;
    d->control = OFLUX_HANDLE_FLAG;
}

__always_inline void stage_stall(struct oflux_percpu_domain_data *p) { p->status |= OFLUX_STALL_FLAG; }
__always_inline void stage_unstall(struct oflux_percpu_domain_data *p) { p->status &= ~OFLUX_STALL_FLAG; }
__always_inline unsigned long stage_test_and_stall(struct oflux_percpu_domain_data *p)
{
    unsigned long old = p->status & OFLUX_STALL_FLAG;
    p->status |= OFLUX_STALL_FLAG;
    return old;
}

} // namespace

// Every CPU's copy starts from this template: root stage stalled, the
// bootup stage current, no pipeline timer.
constinit DEFINE_PER_CPU(struct oflux_percpu_data, oflux_percpu) = {
    .root = {
        .status = OFLUX_STALL_FLAG,
        .irqpend_himap = 0,
        .irqpend_mdmap = {},
        .irqpend_lomap = {},
        .irqheld_map = {},
        .irqall = {},
        .domain = &oflux_root,
        .coflags = 0,
    },
    .head = {},
    .curr = &bootup_context,
    .tick_regs = {},
    .hrtimer_irq = -1,
    .task_hijacked = nullptr,
    .rqlock_owner = nullptr,
    .vm_notifier = nullptr,
    .nmi_state = 0,
};
EXPORT_SYMBOL(oflux_percpu);

extern "C" {

// The empty slot of the legacy event table.
int __oflux_null_handler(unsigned int, struct oflux_domain *, void *) { return 0; }

// ---- Start-up.

void __init __oflux_init_early(void)
{
    // Runs once, on the boot CPU with the root stage stalled, before
    // anything could have been logged.
    BUG_ON(this_cpu_read(cpu_number) != 0 || !oflux_test_root());

    struct oflux_percpu_data *pd = __oflux_this_cpu_data();
    memcpy(&pd->root, &bootup_context, sizeof(pd->root));
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask) && cpu != 0)
            continue;
        struct oflux_percpu_data *c = oflux_cpu_data(cpu);
        if (c)
            c->curr = &c->root;
    }

    oflux_root.name = "Tovix";
    oflux_root.context_offset = 0;
    init_stage(&oflux_root);

    __oflux_printk_virq = oflux_alloc_virq();
    install_root_virq(__oflux_printk_virq, __oflux_flush_printk);
    __oflux_work_virq = oflux_alloc_virq();
    install_root_virq(__oflux_work_virq, __oflux_do_work);
}

void __init __oflux_init(void)
{
    __oflux_enable_pipeline();
    printk(KERN_INFO "Interrupt pipeline (release #%d)\n", OFLUX_CORE_RELEASE);
}

// ---- The root stage.

// The root domain's interrupt enable and restore are inline
// (irqflags.h); these are their callable forms.
void oflux_unstall_root(void) { __oflux_unstall_root_inline(); }

void oflux_restore_root(unsigned long x) { __oflux_restore_root_inline(x); }

void __oflux_unstall_root_sync(void) { __oflux_do_sync_stage(); }
EXPORT_SYMBOL(__oflux_unstall_root_sync);

void __oflux_restore_root_nosync(unsigned long flags)
{
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();
    if (flags & X86_EFLAGS_IF_BIT)
        stage_unstall(p);
    else
        stage_stall(p);
}

void __oflux_root_sync(void)
{
    unsigned long flags = hard_local_irq_save();
    if (oflux_log_pending(__oflux_this_cpu_root_context()))
        __oflux_do_sync_stage();
    hard_local_irq_restore(flags);
}

// ---- The head stage.

void oflux_unstall_head(void)
{
    hard_local_irq_disable();
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_head_context();
    stage_unstall(p);
    if (unlikely(oflux_log_pending(p)))
        __oflux_sync_pipeline(oflux_head_domain);
    hard_local_irq_enable();
}

void __oflux_restore_head(unsigned long x)
{
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_head_context();
    if (x) {
        if (stage_test_and_stall(p)) {
            static bool warned;
            if (!warned) {
                warned = true;
                hard_local_irq_enable();
                printk(KERN_WARNING "Oflux: oflux_restore_head() optimization failed.\n");
                dump_stack();
                hard_local_irq_disable();
            }
        }
    } else {
        stage_unstall(p);
        if (unlikely(oflux_log_pending(p)))
            __oflux_sync_pipeline(oflux_head_domain);
        hard_local_irq_enable();
    }
}

unsigned long __oflux_test_and_stall_head(void)
{
    hard_local_irq_disable();
    return stage_test_and_stall(__oflux_this_cpu_head_context());
}

// ---- Hard spinlocks.  They stall whichever stage is current, so a hard
// lock taken over the head domain holds off head-domain replay too.

void __oflux_spin_lock_irq(__oflux_spinlock_t *lock)
{
    hard_local_irq_disable();
    arch_spin_lock(&lock->arch_lock);
    stage_stall(__oflux_current_context());
}

void __oflux_spin_unlock_irq(__oflux_spinlock_t *lock)
{
    arch_spin_unlock(&lock->arch_lock);
    stage_unstall(__oflux_current_context());
    hard_local_irq_enable();
}

unsigned long __oflux_spin_lock_irqsave(__oflux_spinlock_t *lock) { return __oflux_spin_lock_irqsave_inline(lock); }

void __oflux_spin_unlock_irqcomplete(unsigned long flags)
{
    if (!(flags & OFLUX_SPIN_STALLED_FLAG))
        stage_unstall(__oflux_current_context());
    hard_local_irq_restore(flags & ~OFLUX_SPIN_STALLED_FLAG);
}

void __oflux_spin_unlock_irqrestore(__oflux_spinlock_t *lock, unsigned long flags)
{
    __oflux_spin_unlock_irqrestore_inline(lock, flags);
}

void __oflux_spin_unlock_irqbegin(__oflux_spinlock_t *lock) { arch_spin_unlock(&lock->arch_lock); }

int __oflux_spin_trylock_irqsave(__oflux_spinlock_t *lock, unsigned long *flagsp)
{
    unsigned long flags = hard_local_irq_save();
    if (!arch_spin_trylock(&lock->arch_lock)) {
        hard_local_irq_restore(flags);
        return 0;
    }
    if (stage_test_and_stall(__oflux_current_context()))
        flags |= OFLUX_SPIN_STALLED_FLAG;
    else
        flags &= ~OFLUX_SPIN_STALLED_FLAG;
    if (flagsp)
        *flagsp = flags;
    return 1;
}

int __oflux_spin_trylock_irq(__oflux_spinlock_t *lock) { return __oflux_spin_trylock_irqsave(lock, nullptr); }

// ---- IRQ ownership.

int oflux_request_irq(struct oflux_domain *ipd, unsigned int irq, oflux_irq_handler_t handler, void *cookie,
                      oflux_irq_ackfn_t ackfn)
{
    if (!handler || !oflux_valid_irq_p(irq))
        return -EINVAL;

    int ret = 0;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_lock);
    struct oflux_irqdesc *d = &ipd->irqs[irq];
    if (d->handler) {
        ret = -EBUSY;
    } else {
        if (!ackfn)
            ackfn = oflux_root.irqs[irq].ackfn;
        d->handler = handler;
        d->cookie = cookie;
        d->ackfn = ackfn;
        __atomic_store_n(&d->control, OFLUX_HANDLE_FLAG, __ATOMIC_RELEASE);
    }
    __oflux_spin_unlock_irqrestore(&__oflux_lock, flags);
    return ret;
}

void oflux_free_irq(struct oflux_domain *ipd, unsigned int irq)
{
    if (!oflux_valid_irq_p(irq))
        return;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_lock);
    struct oflux_irqdesc *d = &ipd->irqs[irq];
    if (d->handler) {
        __atomic_store_n(&d->control, 0ul, __ATOMIC_RELEASE);
        d->handler = nullptr;
        d->cookie = nullptr;
        d->ackfn = nullptr;
    }
    __oflux_spin_unlock_irqrestore(&__oflux_lock, flags);
}

unsigned int oflux_alloc_virq(void)
{
    unsigned int virq = 0;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_lock);
    u32 map = __atomic_load_n(&virtual_irq_map, __ATOMIC_RELAXED);
    if (map != ~0u) {
        unsigned int bit = __builtin_ctz(~map);
        __atomic_fetch_or(&virtual_irq_map, 1u << bit, __ATOMIC_SEQ_CST);
        virq = OFLUX_VIRQ_BASE + bit;
    }
    __oflux_spin_unlock_irqrestore(&__oflux_lock, flags);
    return virq;
}

bool __oflux_virq_allocated(unsigned int virq)
{
    return oflux_virtual_irq_p(virq) &&
           (__atomic_load_n(&virtual_irq_map, __ATOMIC_ACQUIRE) & (1u << (virq - OFLUX_VIRQ_BASE)));
}

void oflux_free_virq(unsigned int virq)
{
    if (oflux_virtual_irq_p(virq))
        __atomic_fetch_and(&virtual_irq_map, ~(1u << (virq - OFLUX_VIRQ_BASE)), __ATOMIC_SEQ_CST);
}

// Holds an IRQ back at the root level: arrivals go to the held map.  A copy
// already pending on this CPU is moved there too.
void __oflux_lock_irq(unsigned int irq)
{
    unsigned long old = __atomic_fetch_or(&oflux_root.irqs[irq].control, OFLUX_LOCK_FLAG, __ATOMIC_SEQ_CST);
    if (old & OFLUX_LOCK_FLAG)
        return;
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();
    if (oflux_log_clear(p, irq))
        oflux_held_set(p, irq);
}

// Releases a held IRQ: every CPU that held it gets it back in its log.  The
// other CPUs' logs are written while their owners may be updating them,
// hence the locked operations of oflux_log_mark.
void __oflux_unlock_irq(unsigned int irq)
{
    unsigned long old = __atomic_fetch_and(&oflux_root.irqs[irq].control, ~OFLUX_LOCK_FLAG, __ATOMIC_SEQ_CST);
    if (!(old & OFLUX_LOCK_FLAG))
        return;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            continue;
        struct oflux_percpu_data *c = oflux_cpu_data(cpu);
        if (c)
            oflux_held_release(&c->root, irq);
    }
}

} // extern "C"
