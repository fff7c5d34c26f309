// Idle tracking: per CPU, a counter that is even while the CPU is in an
// extended quiescent state (idle, no interrupt) and odd while RCU watches
// it.  The grace-period kthread samples it to report idle CPUs on their
// behalf.  Called with interrupts disabled, except where noted.
// The stall warnings are not here: the tick's check reports nothing.
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"

#include <tovix/bug.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/timer.h>

DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {
    .dynticks_nesting = DYNTICK_TASK_EXIT_IDLE,
    .dynticks_nmi_nesting = 0,
    .dynticks = {1},
    .all_lazy = false,
    .nonlazy_posted = 0,
    .nonlazy_posted_snap = 0,
    .last_accelerate = 0,
    .last_advance_all = 0,
    .tick_nohz_enabled_snap = 0,
};
DEFINE_PER_CPU(int, rcu_sched_qs_mask);

extern "C" {
int rcu_idle_gp_delay = 4;
int rcu_idle_lazy_gp_delay = 1500;
}
module_param(rcu_idle_gp_delay, int, 0644);
module_param(rcu_idle_lazy_gp_delay, int, 0644);

namespace {

noinline void report_not_idle_task(void)
{
    struct task_struct *idle = idle_task(raw_smp_processor_id());
    WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid, current->comm, idle->pid,
              idle->comm);
}

// The test in line, the report out of it.
__always_inline void warn_not_idle_task(void)
{
    if (unlikely(!is_idle_task(current)))
        report_not_idle_task();
}

// In line in their callers: an interrupt into idle and the idle loop's
// exit run both ways in a row.
__always_inline void rcu_eqs_enter_common(void)
{
    warn_not_idle_task();
    rcu_full_barrier();
    atomic_inc(&this_cpu_ptr(&rcu_dynticks)->dynticks);
    rcu_full_barrier();
    WARN_ON_ONCE(atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1);
}

__always_inline void rcu_eqs_exit_common(void)
{
    rcu_full_barrier();
    atomic_inc(&this_cpu_ptr(&rcu_dynticks)->dynticks);
    rcu_full_barrier();
    WARN_ON_ONCE(!(atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1));
    // Within the jiffy of the last advance there is nothing to try: an
    // interrupt's exit and the idle loop's that follows both come here.
    if (jiffies != this_cpu_ptr(&rcu_dynticks)->last_advance_all && rcu_try_advance_all_cbs())
        invoke_rcu_core();
    warn_not_idle_task();
}

} // namespace

bool rcu_try_advance_all_cbs(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    if (jiffies == rdtp->last_advance_all)
        return false;
    rdtp->last_advance_all = jiffies;
    bool cbs_ready = false;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        struct rcu_node *rnp = rdp->mynode;
        if (rdp->completed != READ_ONCE(rnp->completed) && rdp->nxttail[RCU_NEXT_TAIL] &&
            *rdp->nxttail[RCU_DONE_TAIL]) {
            raw_spin_lock(&rnp->lock);
            bool wake = rcu_advance_cbs(rsp, rnp, rdp);
            rdp->completed = rnp->completed;
            raw_spin_unlock(&rnp->lock);
            (void)wake; // interrupts are off: the softirq wakes the kthread
        }
        if (rdp->nxttail[RCU_DONE_TAIL] && &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL])
            cbs_ready = true;
    }
    return cbs_ready;
}

// Called at the context switch when a kthread asked this CPU to pass
// through the scheduler: counts as a brief idle period.
void rcu_momentary_dyntick_idle(void)
{
    unsigned long flags;
    local_irq_save(flags);
    int resched_mask = *this_cpu_ptr(&rcu_sched_qs_mask);
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        if (!(resched_mask & rsp->flavor_mask))
            continue;
        rcu_full_barrier();
        if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed))
            continue;
        struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
        rcu_full_barrier();
        atomic_add_return(2, &rdtp->dynticks);
        rcu_full_barrier();
        break;
    }
    *this_cpu_ptr(&rcu_sched_qs_mask) = 0;
    local_irq_restore(flags);
}

bool dyntick_save_progress_counter(struct rcu_data *rdp, bool *, unsigned long *)
{
    rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
    return (rdp->dynticks_snap & 1) == 0;
}

bool rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *, unsigned long *)
{
    int curr = atomic_add_return(0, &rdp->dynticks->dynticks);
    unsigned int snap = (unsigned int)rdp->dynticks_snap;
    if ((curr & 1) == 0 || (unsigned int)curr - snap >= 2u) {
        rdp->dynticks_fqs++;
        return true;
    }
    struct rcu_state *rsp = rdp->rsp;
    if (rcu_gp_ge((u32)(rsp->gp_start + 2), (u32)jiffies))
        return false;
    if (!cpu_online((unsigned int)rdp->cpu)) {
        rdp->offline_fqs++;
        return true;
    }
    int *rcrmp = &per_cpu(rcu_sched_qs_mask, (unsigned int)rdp->cpu);
    if (rcu_gp_ge((u32)jiffies, (u32)(rsp->gp_start + jiffies_till_sched_qs)) ||
        rcu_gp_ge((u32)jiffies, (u32)rsp->jiffies_resched)) {
        if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
            WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
            rcu_full_barrier();
            WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
            resched_cpu(rdp->cpu);
            rsp->jiffies_resched += 5;
        } else if (rcu_gp_ge((u32)jiffies, (u32)rsp->jiffies_resched)) {
            resched_cpu(rdp->cpu);
            rsp->jiffies_resched += 5;
        }
    }
    return false;
}

// The stall warnings come later; their tick check reports nothing.
void check_cpu_stall(struct rcu_state *, struct rcu_data *) {}

extern "C" {

void rcu_idle_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
    if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
        rdtp->dynticks_nesting = 0;
        rcu_eqs_enter_common();
    } else {
        rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
    }
    local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE(oldval < 0);
    if (oldval & DYNTICK_TASK_NEST_MASK) {
        rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
    } else {
        rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        rcu_eqs_exit_common();
    }
    local_irq_restore(flags);
}

// Only irq_enter and irq_exit call these, and every caller of those runs
// with the root stage stalled (irq_exit stalls it first): nothing on this
// CPU can change the nesting in between, so no masking of their own.
void __rcu_irq_enter_slow(void)
{
    long long nesting = this_cpu_ptr(&rcu_dynticks)->dynticks_nesting;
    WARN_ON_ONCE(nesting == 0);
    if (nesting == 1)
        rcu_eqs_exit_common();
}

void __rcu_irq_exit_slow(void)
{
    long long nesting = this_cpu_ptr(&rcu_dynticks)->dynticks_nesting;
    WARN_ON_ONCE(nesting < 0);
    if (nesting == 0)
        rcu_eqs_enter_common();
}

void rcu_nmi_enter(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    if (rdtp->dynticks_nmi_nesting == 0 && (atomic_read(&rdtp->dynticks) & 1))
        return;
    rdtp->dynticks_nmi_nesting++;
    rcu_full_barrier();
    atomic_inc(&rdtp->dynticks);
    rcu_full_barrier();
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 1));
}

void rcu_nmi_exit(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    if (rdtp->dynticks_nmi_nesting == 0 || --rdtp->dynticks_nmi_nesting != 0)
        return;
    rcu_full_barrier();
    atomic_inc(&rdtp->dynticks);
    rcu_full_barrier();
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 1);
}

bool __rcu_is_watching(void) { return atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1; }

bool rcu_is_watching(void)
{
    preempt_disable();
    bool ret = __rcu_is_watching();
    preempt_enable();
    return ret;
}

bool rcu_cpu_has_callbacks(int cpu, bool *all_lazy)
{
    bool al = true, hc = false;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
        if (!rdp->nxtlist)
            continue;
        hc = true;
        if (rdp->qlen != rdp->qlen_lazy || !all_lazy) {
            al = false;
            break;
        }
    }
    if (all_lazy)
        *all_lazy = al;
    return hc;
}

int rcu_needs_cpu(int cpu, unsigned long *dj)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    rdtp->nonlazy_posted_snap = rdtp->nonlazy_posted;
    if (!rcu_cpu_has_callbacks(cpu, &rdtp->all_lazy)) {
        *dj = ~0UL;
        return 0;
    }
    if (rcu_try_advance_all_cbs()) {
        invoke_rcu_core();
        return 1;
    }
    rdtp->last_accelerate = jiffies;
    if (!rdtp->all_lazy) {
        unsigned long d = (unsigned long)rcu_idle_gp_delay;
        *dj = ((jiffies + d + d - 1) / d) * d - jiffies;
    } else {
        // Lazy callbacks can wait: wake on a whole second, with the
        // other timers that round there.
        *dj = round_jiffies(jiffies + (unsigned long)rcu_idle_lazy_gp_delay) - jiffies;
    }
    return 0;
}

void rcu_cpu_stall_reset(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        WRITE_ONCE(rsp->jiffies_stall, jiffies + 2147483647UL);
}

} // extern "C"
