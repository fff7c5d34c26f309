// Polling instances run from BLOCK_IOPOLL_SOFTIRQ round robin, each for
// at most its weight per turn, the whole run for at most the budget or
// one tick; an instance that did less than its weight has removed itself.
#include <tovix/blk-iopoll.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>
#include <tovix/timer.h>

int blk_iopoll_budget = 256;

namespace {

DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

void blk_iopoll_softirq(struct softirq_action *)
{
    struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
    int budget = blk_iopoll_budget;
    unsigned long start_time = jiffies;
    bool rearm = false;

    local_irq_disable();
    while (!list_empty(list)) {
        if (budget <= 0 || time_after(jiffies, start_time)) {
            rearm = true;
            break;
        }
        local_irq_enable();

        // Only this soft interrupt removes entries: the head stays put
        // while interrupts are on; handlers only append.
        struct blk_iopoll *iop = list_entry(list->next, struct blk_iopoll, list);
        int weight = iop->weight;
        int work = 0;
        if (__atomic_load_n(&iop->state, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_SCHED))
            work = iop->poll(iop, weight);
        budget -= work;

        local_irq_disable();
        // Used its whole weight: still ours.
        if (work >= weight) {
            if (blk_iopoll_disable_pending(iop))
                __blk_iopoll_complete(iop);
            else
                list_move_tail(&iop->list, list);
        }
    }
    if (rearm)
        __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_enable();
}

int blk_iopoll_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        unsigned int cpu = (unsigned int)(unsigned long)hcpu;
        local_irq_disable();
        list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
        __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

struct notifier_block blk_iopoll_cpu_notifier = {blk_iopoll_cpu_notify, nullptr, 0};

} // namespace

extern "C" {

void blk_iopoll_sched(struct blk_iopoll *iop)
{
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
    __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_restore(flags);
}

void __blk_iopoll_complete(struct blk_iopoll *iop)
{
    list_del(&iop->list);
    __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_complete(struct blk_iopoll *iop)
{
    unsigned long flags;
    local_irq_save(flags);
    __blk_iopoll_complete(iop);
    local_irq_restore(flags);
}

void blk_iopoll_disable(struct blk_iopoll *iop)
{
    __atomic_fetch_or(&iop->state, 1ul << IOPOLL_F_DISABLE, __ATOMIC_SEQ_CST);
    while (__atomic_fetch_or(&iop->state, 1ul << IOPOLL_F_SCHED, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_SCHED))
        msleep(1);
    __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_DISABLE), __ATOMIC_SEQ_CST);
}

void blk_iopoll_enable(struct blk_iopoll *iop)
{
    BUG_ON(!(__atomic_load_n(&iop->state, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_SCHED)));
    __atomic_and_fetch(&iop->state, ~(1ul << IOPOLL_F_SCHED), __ATOMIC_RELEASE);
}

void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn)
{
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->weight = weight;
    iop->poll = poll_fn;
    // Starts owned by the caller: disabled until enabled.
    iop->state = 1ul << IOPOLL_F_SCHED;
}

} // extern "C"

static int __init blk_iopoll_setup(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu))
            INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, cpu));
    open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
    register_cpu_notifier(&blk_iopoll_cpu_notifier);
    return 0;
}
subsys_initcall(blk_iopoll_setup);
