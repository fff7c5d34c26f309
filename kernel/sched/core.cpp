// The scheduler core: per-CPU run queues, the class chain, the schedule
// loop and the task switch, wake-ups, task creation on the scheduler's
// side, the preemption points and the pipeline's domain migration.
//
// Lock order: a task's pi_lock (root stalled) before its run queue's lock.
// The run-queue lock is held across the switch and released by the
// incoming task (finish_task_switch).  It is never taken over the head
// domain: every path here starts in root, and the switch drops straight
// out (returning 1) when the head domain resumed the task.
#include "sched.h"

#include <tovix/delayacct.h>
#include <tovix/kprobes.h>
#include <tovix/rcutree.h>

#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/hardirq_inline.h>
#include <tovix/hrtimer.h>
#include <tovix/interrupt.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kallsyms.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/module.h>
#include <tovix/nmi.h>
#include <tovix/cred.h>
#include <tovix/cpuset.h>
#include <tovix/pid.h>
#include <tovix/sched_task.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/mutex.h>
#include <tovix/x86/stacktrace.h>
#include <uapi/tovix/time.h>
#include <tovix/time.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rtmutex.h>
#include <tovix/sched_task.h>
#include <tovix/uaccess.h>
#include <tovix/sched_clock.h>
#include <tovix/security.h>
#include <tovix/perf_event.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/x86/tsc.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>

#include <tovix/x86/switch_to.h>
#include <tovix/cpu.h>
#include <tovix/stop_machine.h>
#include <tovix/export.h>
#include <tovix/perf_event.h>
#include <tovix/profile.h>

DEFINE_PER_CPU(struct rq, runqueues);

extern "C" {

// Features on by default: every one but NEXT_BUDDY, HRTICK, DOUBLE_TICK,
// FORCE_SD_OVERLAP and LB_MIN.
unsigned int sysctl_sched_features = SCHED_FEAT_DEFAULTS;

// A key starts enabled, with a true default branch, for a feature on by
// default.
#define SF_KEY(bit)                                                                   \
    {                                                                                 \
        .enabled = ATOMIC_INIT((SCHED_FEAT_DEFAULTS >> (bit)) & 1),                   \
        .entries = (struct jump_entry *)(unsigned long)((SCHED_FEAT_DEFAULTS >> (bit)) & 1), \
        .next = nullptr                                                               \
    }
struct static_key sched_feat_keys[__SCHED_FEAT_NR] = {
    SF_KEY(0), SF_KEY(1), SF_KEY(2),  SF_KEY(3),  SF_KEY(4),  SF_KEY(5),  SF_KEY(6), SF_KEY(7),
    SF_KEY(8), SF_KEY(9), SF_KEY(10), SF_KEY(11), SF_KEY(12), SF_KEY(13), SF_KEY(14),
};
static_assert(__SCHED_FEAT_NR == 15);

const char *const sched_feat_names[__SCHED_FEAT_NR] = {
    "GENTLE_FAIR_SLEEPERS", "START_DEBIT",      "NEXT_BUDDY",  "LAST_BUDDY",       "CACHE_HOT_BUDDY",
    "WAKEUP_PREEMPTION",    "ARCH_CAPACITY",    "HRTICK",      "DOUBLE_TICK",      "LB_BIAS",
    "NONTASK_CAPACITY",     "TTWU_QUEUE",       "FORCE_SD_OVERLAP", "RT_RUNTIME_SHARE", "LB_MIN",
};

// Serialises the bit set and the key together.
static DEFINE_MUTEX(sched_feat_mutex);

int sched_feat_set(const char *cmp)
{
    bool neg = false;
    if (strncmp(cmp, "NO_", 3) == 0) {
        neg = true;
        cmp += 3;
    }
    for (int i = 0; i < __SCHED_FEAT_NR; i++) {
        if (strcmp(cmp, sched_feat_names[i]) != 0)
            continue;
        mutex_lock(&sched_feat_mutex);
        if (neg) {
            __atomic_fetch_and(&sysctl_sched_features, ~(1u << i), __ATOMIC_RELAXED);
            static_key_disable(&sched_feat_keys[i]);
        } else {
            __atomic_fetch_or(&sysctl_sched_features, 1u << i, __ATOMIC_RELAXED);
            static_key_enable(&sched_feat_keys[i]);
        }
        mutex_unlock(&sched_feat_mutex);
        return 0;
    }
    return -EINVAL;
}
int scheduler_running;
int sched_debug_enabled;

extern char __sched_text_start[], __sched_text_end[];
extern char __lock_text_start[], __lock_text_end[];

void __put_task_struct(struct task_struct *t);
int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);

} // extern "C"

static int sched_debug_setup(char *)
{
    sched_debug_enabled = 1;
    return 0;
}
early_param("sched_debug", sched_debug_setup);

// ---- Services of later work.  Each answers what its interface allows for
// an absent service: nothing to report, nothing to wake, nothing plugged.

namespace {


__always_inline void clear_preempt_need_resched(void)
{
    __asm__ __volatile__("orl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(PREEMPT_NEED_RESCHED) : "memory", "cc");
}
__always_inline void set_preempt_need_resched(void)
{
    __asm__ __volatile__("andl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(~PREEMPT_NEED_RESCHED) : "memory", "cc");
}
__always_inline void raw_preempt_add(unsigned int val)
{
    __asm__ __volatile__("addl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}
__always_inline void raw_preempt_sub(unsigned int val)
{
    __asm__ __volatile__("subl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

// The current task's notifier hooks around a switch.
void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
    for (hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
        auto *notifier = container_of(n, struct preempt_notifier, link);
        notifier->ops->sched_out(notifier, next);
    }
}
void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
    for (hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
        auto *notifier = container_of(n, struct preempt_notifier, link);
        notifier->ops->sched_in(notifier, raw_smp_processor_id());
    }
}

void __schedule_bug(struct task_struct *prev)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
    print_modules();
    if ((preempt_count() & ~PREEMPT_ACTIVE) != 1 && prev->preempt_disable_ip) {
        printk(KERN_ERR "Preemption disabled at:");
        printk(KERN_CONT "[<%p>] %pS\n", (void *)prev->preempt_disable_ip, (void *)prev->preempt_disable_ip);
        printk(KERN_CONT "\n");
    }
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
    const struct sched_class *c;
    struct task_struct *p;

    // Every runnable task fair: the classes above have nothing to give.
    // An idle prev goes the same way (a CPU leaving idle): the stopper
    // would be counted as running, the deadline class pulls only for a
    // deadline prev, and the real-time class only when its top priority
    // is below prev's, which is tested here.
    if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running) ||
        (prev->sched_class == &idle_sched_class && rq->nr_running == rq->cfs.h_nr_running &&
         rq->rt.highest_prio.curr <= prev->prio)) {
        p = fair_sched_class.pick_next_task(rq, prev);
        if (unlikely(p == RETRY_TASK))
            goto again;
        if (unlikely(!p))
            p = idle_sched_class.pick_next_task(rq, prev);
        return p;
    }
again:
    for_each_class(c) {
        if (!c->pick_next_task)
            continue;
        p = c->pick_next_task(rq, prev);
        if (p) {
            if (unlikely(p == RETRY_TASK))
                goto again;
            return p;
        }
    }
    BUG(); // the idle class always has a task
}

// Switches the address space for next; the kernel threads borrow prev's.
void switch_address_space(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
    struct mm_struct *mm = next->mm, *oldmm = prev->active_mm;
    if (!mm) {
        next->active_mm = oldmm;
        atomic_inc(&oldmm->mm_count);
        enter_lazy_tlb(oldmm, next);
    } else {
        switch_mm(oldmm, mm, next);
    }
    if (!prev->mm) {
        prev->active_mm = nullptr;
        rq->prev_mm = oldmm;
    }
}

void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    check_preempt_curr(rq, p, wake_flags);
    p->state = TASK_RUNNING;
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    if (rq->idle_stamp) {
        u64 delta = rq->clock - rq->idle_stamp;
        u64 max = 2 * rq->max_idle_balance_cost;
        s64 diff = (s64)(delta - rq->avg_idle);
        rq->avg_idle += diff >> 3;
        if (rq->avg_idle > max)
            rq->avg_idle = max;
        rq->idle_stamp = 0;
    }
}

void ttwu_do_activate(struct rq *rq, struct task_struct *p)
{
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    p->on_rq = 1;
    if (p->flags & PF_WQ_WORKER)
        wq_worker_waking_up(p, rq->cpu);
    ttwu_do_wakeup(rq, p, 0);
}

// Wakes the idle kworker that takes over from a worker going to sleep, on
// this CPU's run queue, whose lock the caller holds (it may be dropped and
// retaken to take the task's pi_lock in order).
void try_to_wake_up_local(struct rq *rq, struct task_struct *p)
{
    if (WARN_ON_ONCE(rq != this_rq() || task_rq(p) != rq) || WARN_ON_ONCE(p == current))
        return;
    if (!raw_spin_trylock(&p->pi_lock)) {
        raw_spin_unlock(&rq->lock);
        raw_spin_lock(&p->pi_lock);
        raw_spin_lock(&rq->lock);
    }
    if (p->state & TASK_NORMAL) {
        if (!p->on_rq) {
            activate_task(rq, p, ENQUEUE_WAKEUP);
            p->on_rq = 1;
            if (p->flags & PF_WQ_WORKER)
                wq_worker_waking_up(p, rq->cpu);
        }
        ttwu_do_wakeup(rq, p, 0);
    }
    raw_spin_unlock(&p->pi_lock);
}

// Sets an idle task's need-resched flag if it polls; false when it does
// not poll (an IPI is needed).
bool set_nr_if_polling(struct task_struct *p)
{
    u32 *flags = &task_thread_info(p)->flags;
    u32 val = READ_ONCE(*flags);
    for (;;) {
        if (!(val & (1u << TIF_POLLING_NRFLAG)))
            return false;
        if (val & (1u << TIF_NEED_RESCHED))
            return true;
        if (__atomic_compare_exchange_n(flags, &val, val | (1u << TIF_NEED_RESCHED), false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
}

void ttwu_queue_remote(struct task_struct *p, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    // The push in line (a compare-and-exchange, a full barrier): the
    // task's waking state is visible before the target can take it.
    struct llist_node *first = __atomic_load_n(&rq->wake_list.first, __ATOMIC_RELAXED);
    do {
        p->wake_entry.next = first;
    } while (!__atomic_compare_exchange_n(&rq->wake_list.first, &first, &p->wake_entry, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    if (!first) {
        if (!set_nr_if_polling(rq->idle))
            smp_ops.smp_send_reschedule(cpu);
    }
}

void ttwu_queue(struct task_struct *p, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (sched_feat(TTWU_QUEUE) && !cpus_share_cache(raw_smp_processor_id(), cpu)) {
        // The pi lock's stalled root stage keeps this CPU.
        sched_clock_cpu_nopreempt(cpu);
        ttwu_queue_remote(p, cpu);
        return;
    }
    raw_spin_lock(&rq->lock);
    ttwu_do_activate(rq, p);
    raw_spin_unlock(&rq->lock);
}

int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
    cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
    if (unlikely(!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpumask_test_cpu(cpu, cpu_online_mask)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

// The queue lock of p's run queue, taken when p is queued; null when p was
// dequeued meanwhile.
struct rq *lock_queued_rq(struct task_struct *p)
{
    for (;;) {
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
    }
}

bool idle_kick_pending(struct rq *rq, int cpu)
{
    if (!(READ_ONCE(rq->nohz_flags) & 2))
        return false;
    if (idle_cpu(cpu) && !test_tsk_need_resched(rq->curr))
        return true;
    __atomic_fetch_and(&rq->nohz_flags, ~2ul, __ATOMIC_SEQ_CST);
    return false;
}

void __cond_resched(void)
{
    raw_preempt_add(PREEMPT_ACTIVE);
    __schedule();
    raw_preempt_sub(PREEMPT_ACTIVE);
}

// The nice and idle weights.
} // namespace

extern "C" {

// ---- Run-queue helpers.

void post_schedule(struct rq *rq)
{
    if (!rq->post_schedule)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->curr->sched_class->post_schedule)
        rq->curr->sched_class->post_schedule(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    rq->post_schedule = 0;
}


struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
    for (;;) {
        raw_spin_lock_irqsave(&p->pi_lock, *flags);
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
    }
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

// The skip asked for by a wake-up preemption or a yield is honoured only
// by the schedule loop (below), which follows that request at once when
// preemption is on.  Held here as well, it would freeze the clock for as
// long as the current task keeps preemption off: the tick would stop
// charging it, and the next task, picked at the frozen time, would be
// charged the whole stretch at its first update.
void update_rq_clock(struct rq *rq)
{
    // Every caller holds the run-queue lock, which disabled preemption.
    s64 delta = (s64)(sched_clock_cpu_nopreempt(rq->cpu) - rq->clock);
    if (delta < 0)
        return;
    rq->clock += (u64)delta;
    rq->clock_task += (u64)delta;
}

void add_nr_running(struct rq *rq, unsigned count) { rq->nr_running += count; }
void sub_nr_running(struct rq *rq, unsigned count) { rq->nr_running -= count; }

void set_load_weight(struct task_struct *p)
{
    struct load_weight *load = &p->se.load;
    if (p->policy == SCHED_IDLE) {
        load->weight = WEIGHT_IDLEPRIO;
        load->inv_weight = WMULT_IDLEPRIO;
        return;
    }
    int prio = p->static_prio - MAX_RT_PRIO;
    load->weight = (unsigned long)prio_to_weight[prio];
    load->inv_weight = prio_to_wmult[prio];
}

// Delay accounting is not built: its statistics stay untouched.
void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if ((p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN))
        rq->nr_uninterruptible--;
    enqueue_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if ((p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN))
        rq->nr_uninterruptible++;
    dequeue_task(rq, p, flags);
}

static __always_inline void __resched_task(struct task_struct *p)
{
    if (test_tsk_need_resched(p))
        return;
    int cpu = (int)task_cpu(p);
    if (cpu == raw_smp_processor_id()) {
        set_tsk_need_resched(p);
        set_preempt_need_resched();
        return;
    }
    u32 old = __atomic_fetch_or(&task_thread_info(p)->flags, 1u << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
    if (!(old & (1u << TIF_POLLING_NRFLAG)))
        smp_ops.smp_send_reschedule(cpu);
}

void resched_task(struct task_struct *p) { __resched_task(p); }

void resched_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags = arch_local_irq_save();
    if (raw_spin_trylock(&rq->lock)) {
        resched_task(cpu_curr(cpu));
        raw_spin_unlock(&rq->lock);
    }
    arch_local_irq_restore(flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class) {
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    } else if (rq->curr->sched_class == &idle_sched_class) {
        // The idle class ends the chain: any other comes first.
        __resched_task(rq->curr);
    } else {
        for (const struct sched_class *c = sched_class_highest; c; c = c->next) {
            if (c == rq->curr->sched_class)
                break;
            if (c == p->sched_class) {
                resched_task(rq->curr);
                break;
            }
        }
    }
    if (rq->curr->on_rq && test_tsk_need_resched(rq->curr))
        rq->skip_clock_update = 1;
}

// ---- The schedule loop.

// The switch and migration counts: the scheduler samples itself, so a
// sampling event gets the registers of this call site (kernel mode).
static __always_inline void sched_perf_sw_event(u32 event_id)
{
    if (static_key_false(&perf_swevent_enabled[event_id])) {
        struct pt_regs regs;
        memset(&regs, 0, sizeof(regs));
        __asm__ __volatile__("movl $1f, %0\n1:" : "=r"(regs.ip));
        regs.bp = (unsigned long)__builtin_frame_address(0);
        __asm__ __volatile__("movl %%esp, %0" : "=r"(regs.sp));
        regs.cs = __KERNEL_CS;
        __perf_sw_event(event_id, 1, &regs, 0);
    }
}

void finish_task_switch(struct rq *rq, struct task_struct *prev)
{
    struct mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = prev->state;
    perf_event_task_sched_in(prev, current);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    prev->on_cpu = 0;
    raw_spin_unlock_irq(&rq->lock);
    fire_sched_in_preempt_notifiers(current);
    if (mm)
        mmdrop(mm);
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        kprobe_flush_task(prev);
        put_task_struct(prev);
    }
    // The task that moved counts its own migration, now that its events
    // are in on the new CPU (the one that moved it is someone else).
    struct task_struct *me = current;
    if (unlikely(me->perf_migrated)) {
        me->perf_migrated = 0;
        sched_perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS);
    }
}

int context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
    fire_sched_out_preempt_notifiers(prev, next);
    perf_event_task_sched_out(prev, next);
    next->on_cpu = 1;
    if ((task_thread_info(next)->oflux_flags | task_thread_info(prev)->oflux_flags) & (1u << TIP_NOTIFY)) {
        this_cpu_write(oflux_percpu.rqlock_owner, prev);
        __oflux_notify_kevent(OFLUX_KEVT_SCHEDULE, next);
    }
    hard_local_irq_disable();
    switch_address_space(rq, prev, next);
    switch_to(prev, next, prev);
    barrier();
    if (__oflux_switch_tail())
        return 1;
    finish_task_switch(this_rq(), prev);
    return 0;
}

int __sched __schedule(void)
{
    struct task_struct *prev, *next;
    unsigned long *switch_count;
    struct rq *rq;
    int cpu;

need_resched:
    preempt_disable();
    cpu = raw_smp_processor_id();
    rq = cpu_rq(cpu);
    rcu_note_context_switch(cpu);
    prev = rq->curr;
    if (prev->state & TASK_HEAD_MIGRATING)
        sched_preempt_enable_no_resched();

    if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) != 1 && prev->state != TASK_DEAD))
        __schedule_bug(prev);
    // Charged to the caller of the entry point (schedule and its kin,
    // C functions with frames of their own, are the only callers here).
    if (unlikely(prof_on == SCHED_PROFILING)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wframe-address"
        profile_hit(SCHED_PROFILING, __builtin_return_address(1));
#pragma GCC diagnostic pop
    }

    raw_spin_lock_irq(&rq->lock);

    switch_count = &prev->nivcsw;
    if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
        if (unlikely(signal_pending_state(prev->state, prev))) {
            prev->state = TASK_RUNNING;
        } else {
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            prev->on_rq = 0;
            if (prev->flags & PF_WQ_WORKER) {
                struct task_struct *to_wakeup = wq_worker_sleeping(prev, cpu);
                if (to_wakeup)
                    try_to_wake_up_local(rq, to_wakeup);
            }
        }
        switch_count = &prev->nvcsw;
    }

    if (rq->skip_clock_update < 0 || (prev->on_rq && rq->skip_clock_update == 0))
        update_rq_clock(rq);

    next = pick_next_task(rq, prev);
    clear_tsk_need_resched(prev);
    clear_preempt_need_resched();
    rq->skip_clock_update = 0;

    if (likely(prev != next)) {
        rq->nr_switches++;
        // Counted while the outgoing task's events are still in.
        sched_perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES);
        rq->curr = next;
        ++*switch_count;
        if (context_switch(rq, prev, next))
            return 1; // over the head domain now: straight back to the caller
        cpu = raw_smp_processor_id();
        rq = cpu_rq(cpu);
    } else {
        prev->state = prev->state & ~TASK_HEAD_MIGRATING;
        raw_spin_unlock_irq(&rq->lock);
    }

    post_schedule(rq);
    sched_preempt_enable_no_resched();
    if (need_resched())
        goto need_resched;
    return 0;
}

void __sched schedule(void)
{
    struct task_struct *tsk = current;
    if (tsk->state && !tsk->pi_blocked_on)
        blk_schedule_flush_plug(tsk);
    __schedule();
}

// schedule()'s body in line: every CPU leaving idle comes here.
void __sched schedule_preempt_disabled(void)
{
    sched_preempt_enable_no_resched();
    struct task_struct *tsk = current;
    if (tsk->state && !tsk->pi_blocked_on)
        blk_schedule_flush_plug(tsk);
    __schedule();
    preempt_disable();
}

void schedule_tail(struct task_struct *prev)
{
    __oflux_complete_domain_migration();
    struct rq *rq = this_rq();
    finish_task_switch(rq, prev);
    post_schedule(rq);
    // CLONE_CHILD_SETTID: the child's own TID, before it runs user code; a
    // bad address is the caller's loss.
    if (current->set_child_tid)
        put_user(task_pid_vnr(current), current->set_child_tid);
}

// ---- Preemption points.

void __sched preempt_schedule(void)
{
    if (likely(preempt_count()))
        return;
    unsigned long hflags = hard_local_irq_save();
    bool refuse = oflux_test_root() || !__oflux_root_p();
    hard_local_irq_restore(hflags);
    if (refuse)
        return;
    do {
        raw_preempt_add(PREEMPT_ACTIVE);
        if (__schedule())
            return; // resumed over the head domain; the active bit stays
        raw_preempt_sub(PREEMPT_ACTIVE);
        barrier();
    } while (need_resched());
}
NOKPROBE_SYMBOL(preempt_schedule);
// Inlined preemption points in modules call the assembly thunk
// (arch/x86/lib/thunk_32.S) that saves the caller's registers around this.
extern "C" void ___preempt_schedule(void);
EXPORT_SYMBOL(___preempt_schedule);

void __sched preempt_schedule_irq(void)
{
    BUG_ON(preempt_count() || !oflux_test_root());
    do {
        raw_preempt_add(PREEMPT_ACTIVE);
        oflux_unstall_root();
        __schedule();
        oflux_stall_root();
        raw_preempt_sub(PREEMPT_ACTIVE);
        barrier();
    } while (need_resched());
}

int __sched _cond_resched(void)
{
    if (should_resched()) {
        __cond_resched();
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(_cond_resched);

int __sched __cond_resched_lock(spinlock_t *lock)
{
    int resched = should_resched();
    int ret = 0;
    if (spin_is_contended(lock) || resched) {
        spin_unlock(lock);
        if (resched)
            __cond_resched();
        else
            cpu_relax();
        ret = 1;
        spin_lock(lock);
    }
    return ret;
}

int __sched __cond_resched_softirq(void)
{
    BUG_ON(!in_softirq());
    if (should_resched()) {
        local_bh_enable();
        __cond_resched();
        local_bh_disable();
        return 1;
    }
    return 0;
}

void __sched io_schedule(void)
{
    struct rq *rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    delayacct_blkio_start();
    blk_flush_plug(current);
    current->in_iowait = 1;
    schedule();
    current->in_iowait = 0;
    atomic_dec(&rq->nr_iowait);
    delayacct_blkio_end();
}

long __sched io_schedule_timeout(long timeout)
{
    struct rq *rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    delayacct_blkio_start();
    blk_flush_plug(current);
    current->in_iowait = 1;
    long ret = schedule_timeout(timeout);
    current->in_iowait = 0;
    atomic_dec(&rq->nr_iowait);
    delayacct_blkio_end();
    return ret;
}

void __sched yield(void)
{
    set_current_state(TASK_RUNNING);
    sys_sched_yield();
}

void preempt_notifier_register(struct preempt_notifier *notifier)
{
    hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier) { hlist_del(&notifier->link); }

// ---- Wake-up.

int cpus_share_cache(int this_cpu, int that_cpu)
{
    return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

int task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
    WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING &&
                 !(task_thread_info(p)->saved_preempt_count & PREEMPT_ACTIVE));
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, (int)new_cpu);
        p->se.nr_migrations++;
        p->perf_migrated = 1;
    }
    struct task_group *tg = p->sched_task_group;
    if (tg && tg->cfs_rq) {
        p->se.cfs_rq = tg->cfs_rq[new_cpu];
        p->se.parent = tg->se[new_cpu];
    }
    task_thread_info(p)->cpu = new_cpu;
    p->wake_cpu = (int)new_cpu;
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
    int dest_cpu;
    for_each_cpu(dest_cpu, &p->cpus_allowed) {
        if (cpumask_test_cpu(dest_cpu, cpu_online_mask) && cpumask_test_cpu(dest_cpu, cpu_active_mask))
            return dest_cpu;
    }
    // Widen step by step: first to the task's cpuset, then to every CPU.
    enum { stage_cpuset, stage_possible, stage_fail } state = stage_cpuset;
    for (;;) {
        for_each_cpu(dest_cpu, &p->cpus_allowed) {
            if (cpumask_test_cpu(dest_cpu, cpu_online_mask) && cpumask_test_cpu(dest_cpu, cpu_active_mask))
                goto out;
        }
        switch (state) {
        case stage_cpuset:
            cpuset_cpus_allowed_fallback(p);
            state = stage_possible;
            break;
        case stage_possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            state = stage_fail;
            break;
        case stage_fail:
            BUG();
        }
    }
out:
    if (state != stage_cpuset) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (p->mm && ___ratelimit(&rs, "select_fallback_rq"))
            printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
    }
    return dest_cpu;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int cpu;

    raw_spin_lock_irqsave(&p->pi_lock, flags);
    if (!(p->state & (long)state) || (p->state & (TASK_HEAD_MIGRATING | TASK_WAKE_BLOCKED))) {
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return 0;
    }

    if (p->on_rq) {
        struct rq *rq = lock_queued_rq(p);
        if (p->on_rq) {
            update_rq_clock(rq);
            ttwu_do_wakeup(rq, p, wake_flags);
            raw_spin_unlock(&rq->lock);
            raw_spin_unlock_irqrestore(&p->pi_lock, flags);
            return 1;
        }
        raw_spin_unlock(&rq->lock);
    }

    while (READ_ONCE(p->on_cpu))
        cpu_relax();
    __atomic_thread_fence(__ATOMIC_ACQUIRE);

    p->sched_contributes_to_load = (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
    p->state = TASK_WAKING;
    if (p->sched_class->task_waking)
        p->sched_class->task_waking(p);

    cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
    if ((unsigned int)cpu != task_cpu(p))
        set_task_cpu(p, (unsigned int)cpu);

    ttwu_queue(p, cpu);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
}

int wake_up_process(struct task_struct *p)
{
    WARN_ON(p->state & (__TASK_STOPPED | __TASK_TRACED));
    return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

// The queued tasks taken off the wake list, most recently pushed first,
// under the run-queue lock of the caller.
static __always_inline void ttwu_activate_list(struct rq *rq, struct llist_node *llist)
{
    while (llist) {
        struct task_struct *p = llist_entry(llist, struct task_struct, wake_entry);
        llist = llist->next;
        ttwu_do_activate(rq, p);
    }
}

void sched_ttwu_pending(void)
{
    struct rq *rq = this_rq();
    struct llist_node *llist = llist_del_all(&rq->wake_list);
    if (!llist)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    ttwu_activate_list(rq, llist);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi(void)
{
    int cpu = raw_smp_processor_id();
    struct rq *rq = this_rq();
    if (test_tsk_need_resched(current))
        set_preempt_need_resched();
    if (llist_empty(&rq->wake_list) && !idle_kick_pending(rq, cpu))
        return;
    // The bracket's bodies and the drain in line: a wake-up of an idle
    // CPU passes here.  The root stage is stalled throughout, so the lock
    // has no state of its own to save; but it is the counted lock all the
    // same: a woken real-time or deadline task may be pushed at once, and
    // taking the other CPU's lock beside this one drops and retakes this
    // one through the counting lock functions.
    __irq_enter();
    if (struct llist_node *llist = llist_del_all(&rq->wake_list)) {
        raw_spin_lock(&rq->lock);
        ttwu_activate_list(rq, llist);
        raw_spin_unlock(&rq->lock);
    }
    if (unlikely(idle_kick_pending(rq, cpu))) {
        rq->idle_balance = 1;
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    }
    __irq_exit();
}

void kick_process(struct task_struct *p)
{
    preempt_disable();
    int cpu = (int)task_cpu(p);
    if (cpu != raw_smp_processor_id() && task_curr(p))
        smp_ops.smp_send_reschedule(cpu);
    preempt_enable();
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
    for (;;) {
        while (READ_ONCE(p->on_cpu)) {
            if (match_state && unlikely(p->state != match_state))
                return 0;
            cpu_relax();
        }
        unsigned long flags, ncsw = 0;
        struct rq *rq = task_rq_lock(p, &flags);
        int running = p->on_cpu, queued = p->on_rq;
        if (!match_state || p->state == match_state)
            ncsw = p->nvcsw | 0x80000000ul;
        task_rq_unlock(rq, p, &flags);
        if (!ncsw)
            return 0;
        if (unlikely(running))
            continue;
        if (unlikely(queued)) {
            // Runnable but not running: it may take a while to get the CPU
            // and go to sleep, so sleep a tick rather than spin.
            ktime_t to = ktime_set(0, NSEC_PER_SEC / HZ);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL);
            continue;
        }
        return ncsw;
    }
}

// ---- Task creation.

// A task's scheduling members as a task that has never run has them:
// shared by fork and by a CPU's idle task.
static void __sched_fork(struct task_struct *p)
{
    p->on_rq = 0;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    INIT_LIST_HEAD(&p->se.group_node);
    RB_CLEAR_NODE(&p->dl.rb_node);
    p->dl.dl_runtime = p->dl.runtime = 0;
    p->dl.dl_deadline = p->dl.deadline = 0;
    p->dl.dl_period = 0;
    p->dl.flags = 0;
    p->dl.dl_bw = 0;
    p->dl.dl_throttled = 0;
    p->dl.dl_new = 1;
    p->dl.dl_yielded = 0;
    p->dl.dl_boosted = 0;
    init_dl_task_timer(p);
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = (unsigned)sched_rr_timeslice;
    INIT_HLIST_HEAD(&p->preempt_notifiers);
}

int sched_fork(unsigned long, struct task_struct *p)
{
    unsigned long flags;
    // Read with preemption off: the parent may move between CPUs.
    preempt_disable();
    int cpu = raw_smp_processor_id();

    __sched_fork(p);

    p->state = TASK_RUNNING;
    p->prio = current->normal_prio;

    if (unlikely(p->sched_reset_on_fork)) {
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p);
        p->sched_reset_on_fork = 0;
    }

    if (dl_prio(p->prio)) {
        preempt_enable();
        return -EAGAIN;
    } else if (rt_prio(p->prio)) {
        p->sched_class = &rt_sched_class;
    } else {
        p->sched_class = &fair_sched_class;
    }

    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);

    raw_spin_lock_irqsave(&p->pi_lock, flags);
    set_task_cpu(p, (unsigned int)cpu);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);

    p->on_cpu = 0;
    task_thread_info(p)->saved_preempt_count = (int)(PREEMPT_NEED_RESCHED | 1u);
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);

    preempt_enable();
    return 0;
}

void wake_up_new_task(struct task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    set_task_cpu(p, (unsigned int)select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0));
    init_task_runnable_average(p);
    struct rq *rq = lock_queued_rq(p);
    activate_task(rq, p, 0);
    p->on_rq = 1;
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// ---- Tick and priorities.

void set_user_nice(struct task_struct *p, long nice)
{
    if (TASK_NICE(p) == nice || nice < -20 || nice > 19)
        return;
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        p->static_prio = NICE_TO_PRIO((int)nice);
        task_rq_unlock(rq, p, &flags);
        return;
    }
    int queued = p->on_rq;
    if (queued)
        dequeue_task(rq, p, 0);
    p->static_prio = NICE_TO_PRIO((int)nice);
    set_load_weight(p);
    int old_prio = p->prio;
    p->normal_prio = p->static_prio;
    // An inherited priority stays while it is better than the new own
    // one, whether a real-time or a fair waiter lent it (pi_lock is held).
    p->prio = rt_mutex_getprio(p);
    int delta = p->prio - old_prio;
    if (queued) {
        enqueue_task(rq, p, 0);
        if (delta < 0 || (delta > 0 && task_running(rq, p)))
            resched_task(rq->curr);
    }
    task_rq_unlock(rq, p, &flags);
    // A blocked task's place among its lock's waiters, and the boost it
    // lends the owner, follow its new priority.
    rt_mutex_adjust_pi(p);
}

int can_nice(const struct task_struct *p, const int nice)
{
    // Compared unsigned, as the limit is.
    unsigned long nice_rlim = (unsigned long)(20 - nice);
    return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

long sys_nice(int increment)
{
    // Wider steps than the whole range would only overflow.
    if (increment < -40)
        increment = -40;
    if (increment > 40)
        increment = 40;
    long nice = TASK_NICE(current) + increment;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    if (increment < 0 && !can_nice(current, (int)nice))
        return -EPERM;
    int retval = security_task_setnice(current, (int)nice);
    if (retval)
        return retval;
    set_user_nice(current, nice);
    return 0;
}

int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

int idle_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (rq->curr != rq->idle)
        return 0;
    if (rq->nr_running)
        return 0;
    if (!llist_empty(&rq->wake_list))
        return 0;
    return 1;
}

// Whether an idle CPU's timers may move to a busy one.
unsigned int sysctl_timer_migration = 1;

int get_nohz_timer_target(int pinned)
{
    int cpu = raw_smp_processor_id();
    if (pinned || !sysctl_timer_migration || !idle_cpu(cpu))
        return cpu;
    // The nearest busy CPU, lowest domains first.
    struct sched_domain *sd;
    rcu_read_lock();
    for_each_domain(cpu, sd) {
        unsigned int i;
        for_each_cpu(i, sched_domain_span(sd)) {
            if (!idle_cpu((int)i)) {
                cpu = (int)i;
                goto unlock;
            }
        }
    }
unlock:
    rcu_read_unlock();
    return cpu;
}

// An idle CPU that stopped its tick must look at its timers again; the
// current CPU is already doing so.
void wake_up_nohz_cpu(int cpu)
{
    if (cpu == raw_smp_processor_id())
        return;
    struct rq *rq = cpu_rq(cpu);
    if (rq->curr != rq->idle)
        return;
    u32 old = __atomic_fetch_or(&task_thread_info(rq->idle)->flags, 1u << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
    if (!(old & (1u << TIF_POLLING_NRFLAG)))
        smp_ops.smp_send_reschedule(cpu);
}

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

void sched_avg_update(struct rq *rq)
{
    const s64 period = (s64)sysctl_sched_time_avg * NSEC_PER_MSEC / 2;
    while ((s64)(rq->clock - rq->age_stamp) > period) {
        rq->age_stamp += (u64)period;
        rq->rt_avg /= 2;
    }
}

u64 task_delta_exec(struct task_struct *p)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    u64 ns = 0;
    if (task_current(rq, p)) {
        update_rq_clock(rq);
        s64 d = (s64)(rq->clock_task - p->se.exec_start);
        ns = d > 0 ? (u64)d : 0;
    }
    task_rq_unlock(rq, p, &flags);
    return ns;
}

u64 task_sched_runtime(struct task_struct *p)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    u64 ns = p->se.sum_exec_runtime;
    if (task_current(rq, p)) {
        update_rq_clock(rq);
        s64 d = (s64)(rq->clock_task - p->se.exec_start);
        if (d > 0)
            ns += (u64)d;
    }
    task_rq_unlock(rq, p, &flags);
    return ns;
}

// ---- Counts.

unsigned long nr_running(void)
{
    unsigned long sum = 0;
    int i;
    for_each_online_cpu(i) sum += cpu_rq(i)->nr_running;
    return sum;
}

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    int i;
    for_each_possible_cpu(i) sum += cpu_rq(i)->nr_switches;
    return sum;
}

unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    int i;
    for_each_possible_cpu(i) sum += (unsigned long)atomic_read(&cpu_rq(i)->nr_iowait);
    return sum;
}

unsigned long nr_iowait_cpu(int cpu) { return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait); }

int in_sched_functions(unsigned long addr)
{
    return (addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

// ---- Idle tasks.

void init_idle(struct task_struct *idle, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);

    __sched_fork(idle);
    idle->state = TASK_RUNNING;
    idle->se.exec_start = native_sched_clock();

    struct cpumask only = {};
    cpumask_set_cpu((unsigned int)cpu, &only);
    do_set_cpus_allowed(idle, &only);
    set_task_cpu(idle, (unsigned int)cpu);

    rq->curr = rq->idle = idle;
    idle->on_rq = 1;
    idle->on_cpu = 1;
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    task_thread_info(idle)->saved_preempt_count = (int)PREEMPT_NEED_RESCHED;
    per_cpu(__preempt_count, cpu) = (int)PREEMPT_NEED_RESCHED;
    idle->sched_class = &idle_sched_class;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(struct task_struct *idle) { idle->sched_class = &idle_sched_class; }

// ---- Start-up.

void sched_init(void)
{
    unsigned long alloc = 2 * nr_cpu_ids * sizeof(void **);
    void **ptr = (void **)kzalloc(alloc, GFP_NOWAIT_CTX);
    BUG_ON(!ptr);
    root_task_group.se = (struct sched_entity **)ptr;
    ptr += nr_cpu_ids;
    root_task_group.cfs_rq = (struct cfs_rq **)ptr;

    u64 period = (u64)sysctl_sched_rt_period * 1000;
    u64 runtime = sysctl_sched_rt_runtime < 0 ? ~0ULL : (u64)sysctl_sched_rt_runtime * 1000;
    init_rt_bandwidth(&def_rt_bandwidth, period, runtime);
    init_dl_bandwidth(&def_dl_bandwidth, period, runtime);

    init_rootdomain(&def_root_domain);
    atomic_set(&def_root_domain.refcount, 1);
    list_add(&root_task_group.list, &task_groups);
    INIT_LIST_HEAD(&root_task_group.children);
    INIT_LIST_HEAD(&root_task_group.siblings);
    autogroup_init(&init_task);

    int i;
    for_each_possible_cpu(i) {
        struct rq *rq = cpu_rq(i);
        raw_spin_lock_init(&rq->lock);
        rq->nr_running = 0;
        rq->calc_load_active = 0;
        rq->calc_load_update = jiffies + 1251;
        init_cfs_rq(&rq->cfs);
        init_rt_rq(&rq->rt, rq);
        init_dl_rq(&rq->dl, rq);
        INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
        root_task_group.shares = NICE_0_LOAD;
        init_tg_cfs_entry(&root_task_group, &rq->cfs, nullptr, i, nullptr);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        for (auto &l : rq->cpu_load)
            l = 0;
        rq->last_load_update_tick = jiffies;
        rq->sd = nullptr;
        rq->rd = nullptr;
        rq->cpu_capacity = 1024;
        rq->post_schedule = 0;
        rq->active_balance = 0;
        rq->next_balance = jiffies;
        rq->push_cpu = 0;
        rq->cpu = i;
        rq->online = 0;
        rq->idle_stamp = 0;
        rq->avg_idle = 2ULL * sysctl_sched_migration_cost;
        rq->max_idle_balance_cost = sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        rq_attach_root(rq, &def_root_domain);
        rq->nohz_flags = 0;
        atomic_set(&rq->nr_iowait, 0);
    }

    set_load_weight(&init_task);
    INIT_HLIST_HEAD(&init_task.preempt_notifiers);
    // The boot task belongs to the root group from the start.
    init_task.sched_task_group = &root_task_group;

    atomic_inc(&init_mm.mm_count);
    enter_lazy_tlb(&init_mm, current);

    init_idle(current, raw_smp_processor_id());
    current->sched_class = &fair_sched_class;
    cpu_rq(raw_smp_processor_id())->calc_load_update = jiffies + 1251;
    calc_load_init();
    init_sched_fair_class();
    scheduler_running = 1;
}

} // extern "C"

extern "C" {
void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }

void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}
}

// ------------------------------------------------- policies

#define MIN_NICE (-20)
#define MAX_NICE 19
#define BITS_PER_BYTE 8
static inline unsigned int cpumask_size() { return (unsigned int)sizeof(struct cpumask); }

namespace {

bool valid_policy(int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
           policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }

int normal_prio_of(const struct task_struct *p)
{
    if (task_has_dl_policy(p))
        return MAX_DL_PRIO - 1;
    if (task_has_rt_policy(p))
        return MAX_RT_PRIO - 1 - (int)p->rt_priority;
    return p->static_prio;
}

void setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
    int policy = (int)attr->sched_policy;
    if (policy == -1)
        policy = (int)p->policy;
    p->policy = (unsigned)policy;
    if (dl_policy(policy))
        setparam_dl(p, attr);
    else if (fair_policy(policy))
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio_of(p);
    set_load_weight(p);
}

void setscheduler(struct task_struct *p, const struct sched_attr *attr)
{
    setscheduler_params(p, attr);
    p->prio = p->normal_prio;
    if (dl_prio(p->prio))
        p->sched_class = &dl_sched_class;
    else if (rt_prio(p->prio))
        p->sched_class = &rt_sched_class;
    else
        p->sched_class = &fair_sched_class;
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// The caller acts as the task's owner: its effective UID is the task's
// effective or real UID.
bool check_same_owner(struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *pcred = __task_cred(p);
    bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
    rcu_read_unlock();
    return match;
}

bool dl_params_valid(const struct sched_attr *attr)
{
    if (attr->sched_deadline == 0)
        return false;
    if (attr->sched_runtime < (1ULL << DL_SCALE))
        return false;
    if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
        return false;
    if (attr->sched_period != 0 && attr->sched_period < attr->sched_deadline)
        return false;
    return attr->sched_deadline >= attr->sched_runtime;
}

// The permission part of a policy change, for callers without CAP_SYS_NICE.
int check_unprivileged(struct task_struct *p, int policy, const struct sched_attr *attr, int reset_on_fork)
{
    if (fair_policy(policy) && attr->sched_nice < TASK_NICE(p) && !can_nice(p, attr->sched_nice))
        return -EPERM;
    if (rt_policy(policy)) {
        unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
        if (policy != (int)p->policy && !rlim_rtprio)
            return -EPERM;
        if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
            return -EPERM;
    }
    if (dl_policy(policy))
        return -EPERM;
    if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, TASK_NICE(p)))
        return -EPERM;
    if (!check_same_owner(p))
        return -EPERM;
    if (p->sched_reset_on_fork && !reset_on_fork)
        return -EPERM;
    return 0;
}

} // namespace

extern "C" {

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user)
{
    int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
    int policy = (int)attr->sched_policy;
    int oldpolicy = -1;
    int reset_on_fork;
    unsigned long flags;
    struct rq *rq;
    BUG_ON(in_interrupt());
recheck:
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
        return -EINVAL;
    if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && !dl_params_valid(attr))
        return -EINVAL;
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;
    if (user && !capable(CAP_SYS_NICE)) {
        int retval = check_unprivileged(p, policy, attr, reset_on_fork);
        if (retval)
            return retval;
    }
    if (user) {
        int retval = security_task_setscheduler(p);
        if (retval)
            return retval;
    }

    rq = task_rq_lock(p, &flags);
    if (p == rq->stop) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    if (policy == (int)p->policy) {
        bool changes = (fair_policy(policy) && attr->sched_nice != TASK_NICE(p)) ||
                       (rt_policy(policy) && attr->sched_priority != p->rt_priority) || dl_policy(policy);
        if (!changes) {
            p->sched_reset_on_fork = reset_on_fork;
            task_rq_unlock(rq, p, &flags);
            return 0;
        }
    }
    if (user && dl_policy(policy) && sysctl_sched_rt_runtime >= 0) {
        if (!cpumask_subset(&rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
            task_rq_unlock(rq, p, &flags);
            return -EPERM;
        }
    }
    // The permission checks ran unlocked: a policy that changed meanwhile
    // needs them again.
    if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
        policy = oldpolicy = -1;
        task_rq_unlock(rq, p, &flags);
        goto recheck;
    }
    if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
        task_rq_unlock(rq, p, &flags);
        return -EBUSY;
    }

    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    struct sched_attr a = *attr;
    a.sched_policy = (u32)policy;
    // A boosted task keeps its boost; the new class is taken when it ends.
    if (rt_mutex_check_prio(p, newprio)) {
        setscheduler_params(p, &a);
        task_rq_unlock(rq, p, &flags);
        return 0;
    }

    int queued = p->on_rq;
    int running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, 0);
    if (running)
        p->sched_class->put_prev_task(rq, p);
    const struct sched_class *prev_class = p->sched_class;
    setscheduler(p, &a);
    if (task_thread_info(p)->oflux_flags & (1u << TIP_NOTIFY))
        __oflux_notify_kevent(OFLUX_KEVT_SETSCHED, p);
    if (running)
        p->sched_class->set_curr_task(rq);
    if (queued)
        enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
    check_class_changed(rq, p, prev_class, oldprio);
    task_rq_unlock(rq, p, &flags);
    rt_mutex_adjust_pi(p);
    return 0;
}

} // extern "C"

namespace {
int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
    struct sched_attr attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = TASK_NICE(p);
    if (policy != -1 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check);
}

// The task a policy call names, with a reference; NULL: no such task.
struct task_struct *get_process_by_pid(pid_t pid)
{
    rcu_read_lock();
    struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

long do_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    struct sched_param lparam;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long retval = _sched_setscheduler(p, policy, &lparam, true);
    put_task_struct(p);
    return retval;
}

// Reads a sched_attr of any size up to a page: the bytes past the ones
// this kernel knows must be zero.
int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
    if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
        return -EFAULT;
    memset(attr, 0, sizeof(*attr));
    u32 size;
    if (get_user(size, &uattr->size))
        return -EFAULT;
    if (size > PAGE_SIZE)
        goto err_size;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0)
        goto err_size;
    if (size > sizeof(*attr)) {
        const unsigned char __user *addr = (const unsigned char __user *)uattr + sizeof(*attr);
        const unsigned char __user *end = (const unsigned char __user *)uattr + size;
        for (; addr < end; addr++) {
            unsigned char val;
            if (get_user(val, addr))
                return -EFAULT;
            if (val)
                goto err_size;
        }
    }
    if (copy_from_user(attr, uattr, sizeof(*attr)))
        return -EFAULT;
    if (attr->sched_nice < MIN_NICE)
        attr->sched_nice = MIN_NICE;
    if (attr->sched_nice > MAX_NICE)
        attr->sched_nice = MAX_NICE;
    return 0;
err_size:
    put_user((u32)sizeof(*attr), &uattr->size);
    return -E2BIG;
}

} // namespace

extern "C" {

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
    return __sched_setscheduler(p, attr, true);
}

long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, struct sched_param __user *param)
{
    return do_sched_setscheduler(pid, -1, param);
}

long sys_sched_setattr(pid_t pid, struct sched_attr __user *uattr, unsigned int flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    struct sched_attr attr;
    int retval = sched_copy_attr(uattr, &attr);
    if (retval)
        return retval;
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    retval = sched_setattr(p, &attr);
    put_task_struct(p);
    return retval;
}

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long retval = security_task_getscheduler(p);
    if (!retval)
        retval = (long)p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    put_task_struct(p);
    return retval;
}

long sys_sched_getparam(pid_t pid, struct sched_param __user *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    int retval = security_task_getscheduler(p);
    struct sched_param lp = {};
    if (!retval && task_has_rt_policy(p))
        lp.sched_priority = (int)p->rt_priority;
    put_task_struct(p);
    if (retval)
        return retval;
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getattr(pid_t pid, struct sched_attr __user *uattr, unsigned int size, unsigned int flags)
{
    if (!uattr || pid < 0 || size > PAGE_SIZE || size < SCHED_ATTR_SIZE_VER0 || flags)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    int retval = security_task_getscheduler(p);
    struct sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (task_has_dl_policy(p)) {
        attr.sched_priority = p->rt_priority;
        attr.sched_runtime = p->dl.dl_runtime;
        attr.sched_deadline = p->dl.dl_deadline;
        attr.sched_period = p->dl.dl_period;
        attr.sched_flags = p->dl.flags;
    } else if (task_has_rt_policy(p)) {
        attr.sched_priority = p->rt_priority;
    } else {
        attr.sched_nice = TASK_NICE(p);
    }
    put_task_struct(p);
    if (retval)
        return retval;
    if (!access_ok(uattr, size))
        return -EFAULT;
    return copy_to_user(uattr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

long sys_sched_get_priority_max(int policy)
{
    if (rt_policy(policy))
        return MAX_USER_RT_PRIO - 1;
    if (fair_policy(policy) || policy == SCHED_IDLE || dl_policy(policy))
        return 0;
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    if (rt_policy(policy))
        return 1;
    if (fair_policy(policy) || policy == SCHED_IDLE || dl_policy(policy))
        return 0;
    return -EINVAL;
}

long sys_sched_rr_get_interval(pid_t pid, struct timespec __user *interval)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    int retval = security_task_getscheduler(p);
    unsigned int time_slice = 0;
    if (!retval) {
        unsigned long flags;
        struct rq *rq = task_rq_lock(p, &flags);
        if (p->sched_class->get_rr_interval)
            time_slice = p->sched_class->get_rr_interval(rq, p);
        task_rq_unlock(rq, p, &flags);
    }
    put_task_struct(p);
    if (retval)
        return retval;
    struct timespec t;
    jiffies_to_timespec(time_slice, &t);
    return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

long sys_sched_yield(void)
{
    local_irq_disable();
    struct rq *rq = this_rq();
    raw_spin_lock(&rq->lock);
    current->sched_class->yield_task(rq);
    // Root stays stalled and the preemption level drops without a
    // reschedule check: schedule() is next anyway.
    arch_spin_unlock(&rq->lock.raw_lock);
    sched_preempt_enable_no_resched();
    schedule();
    return 0;
}

long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long retval = security_task_getscheduler(p);
    if (!retval) {
        unsigned long flags;
        raw_spin_lock_irqsave(&p->pi_lock, flags);
        cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    }
    put_task_struct(p);
    return retval;
}

long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
    struct task_struct *p = get_process_by_pid(pid);
    if (!p)
        return -ESRCH;
    long retval;
    struct cpumask new_mask;
    if (p->flags & PF_NO_SETAFFINITY) {
        retval = -EINVAL;
        goto out;
    }
    if (!check_same_owner(p)) {
        rcu_read_lock();
        bool ok = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
        rcu_read_unlock();
        if (!ok) {
            retval = -EPERM;
            goto out;
        }
    }
    retval = security_task_setscheduler(p);
    if (retval)
        goto out;
    {
        struct cpumask cpus_allowed;
        cpuset_cpus_allowed(p, &cpus_allowed);
        cpumask_and(&new_mask, in_mask, &cpus_allowed);
        if (task_has_dl_policy(p) && sysctl_sched_rt_runtime >= 0 &&
            !cpumask_subset(&task_rq(p)->rd->span, &new_mask)) {
            retval = -EBUSY;
            goto out;
        }
        for (;;) {
            retval = set_cpus_allowed_ptr(p, &new_mask);
            if (retval)
                break;
            // A cpuset change may have raced with us: its CPUs win.
            cpuset_cpus_allowed(p, &cpus_allowed);
            if (cpumask_subset(&new_mask, &cpus_allowed))
                break;
            cpumask_copy(&new_mask, &cpus_allowed);
        }
    }
out:
    put_task_struct(p);
    return retval;
}

long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
    struct cpumask new_mask;
    cpumask_clear(&new_mask);
    unsigned int n = len < cpumask_size() ? len : cpumask_size();
    if (copy_from_user(&new_mask, user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
    if ((len * BITS_PER_BYTE) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    struct cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = len < cpumask_size() ? len : cpumask_size();
    if (copy_to_user(user_mask_ptr, &mask, n))
        return -EFAULT;
    return n;
}

} // extern "C"

extern "C" {

namespace {

// Both run queues, the lower address first; root must be stalled.
void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
    BUG_ON(!irqs_disabled());
    double_lock_rqs(rq1, rq2);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
    raw_spin_unlock(&rq1->lock);
    if (rq1 != rq2)
        raw_spin_unlock(&rq2->lock);
}

// Index into "RSDTtZXxKWPHN": 0 running, else the lowest state bit + 1.
char task_state_char(const struct task_struct *p)
{
    static const char letters[] = "RSDTtZXxKWPHN";
    unsigned long state = (unsigned long)p->state;
    unsigned idx = state ? (unsigned)__builtin_ctzl(state) + 1 : 0;
    return idx < sizeof(letters) - 1 ? letters[idx] : '?';
}

} // namespace

extern "C" {

int __sched yield_to(struct task_struct *p, bool preempt)
{
    struct task_struct *curr = current;
    int yielded = 0;
    unsigned long flags;
    local_irq_save(flags);
    struct rq *rq, *p_rq;
again:
    rq = this_rq();
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        yielded = -ESRCH;
        goto out_irq;
    }
    double_rq_lock(rq, p_rq);
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class)
        goto out_unlock;
    if (task_running(p_rq, p) || p->state)
        goto out_unlock;
    yielded = curr->sched_class->yield_to_task(rq, p, preempt);
    if (yielded && preempt && rq != p_rq)
        resched_task(p_rq->curr);
out_unlock:
    double_rq_unlock(rq, p_rq);
out_irq:
    local_irq_restore(flags);
    if (yielded > 0)
        schedule();
    return yielded;
}

void normalize_rt_tasks(void)
{
    struct task_struct *g, *p;
    unsigned long flags;
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    read_lock_irqsave(&tasklist_lock, flags);
    for_each_process(g) {
        for_each_thread(g->signal, p) {
            if (!p->mm)
                continue;
            p->se.exec_start = 0;
            if (!dl_task(p) && !rt_task(p)) {
                if (TASK_NICE(p) < 0 && p->mm)
                    set_user_nice(p, 0);
                continue;
            }
            raw_spin_lock(&p->pi_lock);
            struct rq *rq = lock_queued_rq(p);
            int queued = p->on_rq;
            if (queued)
                dequeue_task(rq, p, 0);
            const struct sched_class *prev_class = p->sched_class;
            int oldprio = p->prio;
            setscheduler(p, &attr);
            if (queued) {
                enqueue_task(rq, p, 0);
                resched_task(rq->curr);
            }
            check_class_changed(rq, p, prev_class, oldprio);
            raw_spin_unlock(&rq->lock);
            raw_spin_unlock(&p->pi_lock);
        }
    }
    read_unlock_irqrestore(&tasklist_lock, flags);
}

void sched_show_task(struct task_struct *p)
{
    printk(KERN_INFO "%-15.15s %c", p->comm, task_state_char(p));
    if (p->state == TASK_RUNNING)
        printk(KERN_CONT " running  ");
    else
        printk(KERN_CONT " %08lx ", thread_saved_pc(p));
    int ppid = 0;
    rcu_read_lock();
    if (task_pid(p))
        ppid = p->real_parent->pid;
    rcu_read_unlock();
    printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, ppid,
           (unsigned long)task_thread_info(p)->flags);
    print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter)
{
    printk(KERN_INFO "  task                PC stack   pid father\n");
    struct task_struct *g, *p;
    rcu_read_lock();
    for_each_process(g) {
        for_each_thread(g->signal, p) {
            touch_nmi_watchdog();
            if (!state_filter || ((unsigned long)p->state & state_filter))
                sched_show_task(p);
        }
    }
    touch_softlockup_watchdog();
    rcu_read_unlock();
    sysrq_sched_debug_show();
}

void dump_cpu_task(int cpu)
{
    printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_curr(cpu));
}

} // extern "C"

// ---- Tunables

extern "C" {

unsigned int sysctl_sched_time_avg = 1000; // ms

int sched_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    unsigned int factor = sched_tunable_factor();
    if (ret || !write)
        return ret;
    sched_nr_latency = DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity);
    normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
    normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
    normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
    return 0;
}

} // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ULL;

u64 global_rt_period() { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }
u64 global_rt_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

int sched_rt_global_validate()
{
    if (sysctl_sched_rt_period <= 0)
        return -EINVAL;
    // Compared unsigned: -1 is "unlimited", any other negative value is not.
    if (sysctl_sched_rt_runtime != -1 && (unsigned)sysctl_sched_rt_runtime > (unsigned)sysctl_sched_rt_period)
        return -EINVAL;
    return 0;
}

// Deadline tasks admitted already must still fit the new limit.
int sched_dl_global_constraints()
{
    u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
        unsigned long flags;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        bool too_much = new_bw < dl_b->total_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
        if (too_much)
            return -EBUSY;
    }
    return 0;
}

void sched_rt_do_global()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
    def_rt_bandwidth.rt_runtime = global_rt_runtime();
    def_rt_bandwidth.rt_period = (s64)global_rt_period();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        rt_rq->rt_runtime = global_rt_runtime();
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
    raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);

    raw_spin_lock_irqsave(&def_dl_bandwidth.dl_runtime_lock, flags);
    def_dl_bandwidth.dl_period = global_rt_period();
    def_dl_bandwidth.dl_runtime = global_rt_runtime();
    raw_spin_unlock_irqrestore(&def_dl_bandwidth.dl_runtime_lock, flags);

    u64 new_bw = sysctl_sched_rt_runtime == -1 ? (u64)-1 : to_ratio(global_rt_period(), global_rt_runtime());
    for_each_possible_cpu(cpu) {
        struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
        raw_spin_lock_irqsave(&dl_b->lock, flags);
        dl_b->bw = new_bw;
        raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    }
}

DEFINE_MUTEX(rt_handler_mutex);
DEFINE_MUTEX(rr_handler_mutex);

} // namespace

extern "C" {

int sched_rt_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_lock(&rt_handler_mutex);
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = sched_rt_global_validate();
        if (!ret)
            ret = sched_dl_global_constraints();
        if (!ret)
            sched_rt_do_global();
    }
    if (ret) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    mutex_unlock(&rt_handler_mutex);
    return ret;
}

int sched_rt_set_runtime(int runtime_us)
{
    mutex_lock(&rt_handler_mutex);
    int old_runtime = sysctl_sched_rt_runtime;
    sysctl_sched_rt_runtime = runtime_us;
    int ret = sched_rt_global_validate();
    if (!ret)
        ret = sched_dl_global_constraints();
    if (ret)
        sysctl_sched_rt_runtime = old_runtime;
    else
        sched_rt_do_global();
    mutex_unlock(&rt_handler_mutex);
    return ret;
}

int sched_rr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_lock(&rr_handler_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // Written in ms, kept in ticks; 0 or less means the default.
    if (!ret && write)
        sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned)sched_rr_timeslice);
    mutex_unlock(&rr_handler_mutex);
    return ret;
}

} // extern "C"

// ---- Migration: moving a queued task to another CPU through the stopper
// of the CPU it is queued on, which preempts it there.

struct migration_arg {
    struct task_struct *task;
    int dest_cpu;
};

// Root stalled.  1 when the task is on dest (moved now or gone from src
// already), 0 when it stays: dest went inactive or left its mask meanwhile.
int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
    if (unlikely(!cpu_active((unsigned int)dest_cpu)))
        return 0;
    struct rq *rq_src = cpu_rq(src_cpu), *rq_dest = cpu_rq(dest_cpu);
    int ret = 0;
    raw_spin_lock(&p->pi_lock);
    double_rq_lock(rq_src, rq_dest);
    if ((int)task_cpu(p) != src_cpu) {
        ret = 1;
    } else if (cpumask_test_cpu((unsigned int)dest_cpu, &p->cpus_allowed)) {
        if (p->on_rq) {
            dequeue_task(rq_src, p, 0);
            set_task_cpu(p, (unsigned int)dest_cpu);
            enqueue_task(rq_dest, p, 0);
            check_preempt_curr(rq_dest, p, 0);
        }
        ret = 1;
    }
    double_rq_unlock(rq_src, rq_dest);
    raw_spin_unlock(&p->pi_lock);
    return ret;
}

// The stopper work: whatever CPU the task sits on by now is the source.
int migration_cpu_stop(void *data)
{
    auto *arg = static_cast<struct migration_arg *>(data);
    local_irq_disable();
    __migrate_task(arg->task, raw_smp_processor_id(), arg->dest_cpu);
    local_irq_enable();
    return 0;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    if (cpumask_equal(&p->cpus_allowed, new_mask)) {
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
    if (!cpumask_intersects(new_mask, cpu_active_mask)) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    do_set_cpus_allowed(p, new_mask);
    int cpu = (int)task_cpu(p);
    struct migration_arg arg = {p, cpu};
    if (cpumask_test_cpu((unsigned int)cpu, new_mask)) {
        if (task_thread_info(p)->oflux_flags & (1u << TIP_NOTIFY))
            __oflux_notify_kevent(OFLUX_KEVT_SETAFFINITY, &arg);
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
    struct cpumask both;
    cpumask_and(&both, cpu_active_mask, new_mask);
    arg.dest_cpu = (int)cpumask_first(&both);
    if (task_thread_info(p)->oflux_flags & (1u << TIP_NOTIFY))
        __oflux_notify_kevent(OFLUX_KEVT_SETAFFINITY, &arg);
    if (p->on_rq) {
        // The stopper preempts the task on its CPU and carries it over;
        // when p is the caller, it returns on the new CPU.
        task_rq_unlock(rq, p, &flags);
        stop_one_cpu((unsigned int)rq->cpu, migration_cpu_stop, &arg);
        return 0;
    }
    // Asleep: its next wake-up places it on an allowed CPU.
    task_rq_unlock(rq, p, &flags);
    return 0;
}

// Exec is the cheapest moment to move: nothing of the old image stays hot.
void sched_exec(void)
{
    struct task_struct *p = current;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    int dest_cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0);
    if (dest_cpu != (int)task_cpu(p) && likely(cpu_active((unsigned int)dest_cpu))) {
        struct migration_arg arg = {p, dest_cpu};
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
        return;
    }
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *old_stop = rq->stop;
    if (stop) {
        // FIFO 99 so that it reads as the most urgent task to anyone who
        // looks; the stop class is what actually puts it first.
        struct sched_param param = {MAX_USER_RT_PRIO - 1};
        sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
        stop->sched_class = &stop_sched_class;
    }
    rq->stop = stop;
    if (old_stop)
        // Back to a class it can exit from.
        old_stop->sched_class = &rt_sched_class;
}

// ---- CPU hotplug of the run queues.

void calc_load_stamp_rq(struct rq *rq);
void calc_load_migrate(struct rq *rq);

namespace {

void put_prev_task_fake(struct rq *, struct task_struct *) {}

} // namespace

// The class of fake_task: the previous task while a dying CPU is drained,
// so that picking the next task puts nothing real back.
const struct sched_class fake_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = nullptr,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = nullptr,
    .pick_next_task = nullptr,
    .put_prev_task = put_prev_task_fake,
    .select_task_rq = nullptr,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = nullptr,
    .task_tick = nullptr,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = nullptr,
    .prio_changed = nullptr,
    .get_rr_interval = nullptr,
    .task_move_group = nullptr,
};

namespace {

struct task_struct fake_task;

// Inside stop_machine on the dying CPU, its run-queue lock held: every task
// but the running stopper goes to a CPU it may run on.  The lock is dropped
// around each move, as __migrate_task takes both queues in order.
void migrate_tasks(unsigned int dead_cpu)
{
    struct rq *rq = cpu_rq((int)dead_cpu);
    struct task_struct *stop = rq->stop;
    // The stop class must not pick the stopper that runs this.
    rq->stop = nullptr;
    update_rq_clock(rq);
    while (rq->nr_running != 1) {
        struct task_struct *next = pick_next_task(rq, &fake_task);
        BUG_ON(!next || next == rq->idle);
        next->sched_class->put_prev_task(rq, next);
        int dest_cpu = select_fallback_rq((int)dead_cpu, next);
        raw_spin_unlock(&rq->lock);
        __migrate_task(next, (int)dead_cpu, dest_cpu);
        raw_spin_lock(&rq->lock);
    }
    rq->stop = stop;
}

void set_cpu_rq_start_time(void)
{
    int cpu = raw_smp_processor_id();
    cpu_rq(cpu)->age_stamp = sched_clock_cpu(cpu);
}

} // namespace

int migration_call(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    struct rq *rq = cpu_rq((int)cpu);
    unsigned long flags;
    switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        calc_load_stamp_rq(rq);
        break;
    case CPU_ONLINE:
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
            set_rq_online(rq);
        }
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    case CPU_DYING:
        sched_ttwu_pending();
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
            set_rq_offline(rq);
        }
        migrate_tasks(cpu);
        BUG_ON(rq->nr_running != 1); // only the stopper is left
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    case CPU_DEAD:
        calc_load_migrate(rq);
        break;
    default:
        break;
    }
    update_max_interval();
    return NOTIFY_OK;
}

int sched_cpu_active(struct notifier_block *, unsigned long action, void *hcpu)
{
    switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
    case CPU_STARTING:
        set_cpu_rq_start_time();
        return NOTIFY_OK;
    case CPU_DOWN_FAILED:
        set_cpu_active((unsigned int)(unsigned long)hcpu, true);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

// Down-prepare: no new task may be placed on the CPU from now on.  The
// remaining CPUs of its root domain must still carry the admitted
// deadline bandwidth, except across suspend, which brings them all back.
int sched_cpu_inactive(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    if ((action & ~(unsigned long)CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE)
        return NOTIFY_DONE;
    set_cpu_active(cpu, false);
    if (action & CPU_TASKS_FROZEN)
        return NOTIFY_OK;
    bool overflow = false;
    unsigned long flags;
    rcu_read_lock_sched();
    struct root_domain *rd = cpu_rq((int)cpu)->rd;
    struct dl_bw *dl_b = &rd->dl_bw;
    struct cpumask left;
    cpumask_and(&left, &rd->span, cpu_active_mask);
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    u64 cpus = cpumask_weight(&left);
    if (dl_b->bw != (u64)-1 && dl_b->bw * cpus < dl_b->total_bw)
        overflow = true;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    rcu_read_unlock_sched();
    return overflow ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}

namespace {

struct notifier_block migration_notifier = {migration_call, nullptr, 10};
struct notifier_block sched_active_notifier = {sched_cpu_active, nullptr, 2147483647};
struct notifier_block sched_inactive_notifier = {sched_cpu_inactive, nullptr, -2147483647};

int __init migration_init(void)
{
    void *cpu = (void *)(unsigned long)raw_smp_processor_id();
    fake_task.sched_class = &fake_sched_class;
    // Below every class: picking after it pulls nothing onto the dying CPU.
    fake_task.prio = MAX_PRIO + 1;
    int err = migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
    BUG_ON(err == NOTIFY_BAD);
    migration_call(&migration_notifier, CPU_ONLINE, cpu);
    register_cpu_notifier(&migration_notifier);
    register_cpu_notifier(&sched_active_notifier);
    register_cpu_notifier(&sched_inactive_notifier);
    return 0;
}

} // namespace

} // extern "C"

// ---- Priority inheritance: an rt_mutex owner runs at its top waiter's
// priority.  Called with p->pi_lock held; takes only the run-queue lock.
extern "C" void rt_mutex_setprio(struct task_struct *p, int prio)
{
    BUG_ON(prio > MAX_PRIO);
    struct rq *rq;
    for (;;) {
        rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            break;
        raw_spin_unlock(&rq->lock);
    }
    if (unlikely(p == rq->idle)) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_on);
        raw_spin_unlock(&rq->lock);
        return;
    }
    struct task_struct *pi_top_task = rt_mutex_get_top_task(p);
    int oldprio = p->prio;
    const struct sched_class *prev_class = p->sched_class;
    int queued = p->on_rq;
    int running = rq->curr == p;
    if (queued)
        dequeue_task(rq, p, 0);
    if (running)
        p->sched_class->put_prev_task(rq, p);

    int enqueue_flag = 0;
    const struct sched_class *new_class;
    if (dl_prio(prio)) {
        if (!dl_prio(p->normal_prio) ||
            (pi_top_task && (s64)(pi_top_task->dl.deadline - p->dl.deadline) < 0)) {
            p->dl.dl_boosted = 1;
            p->dl.dl_throttled = 0;
            enqueue_flag = ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        new_class = &dl_sched_class;
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        if (oldprio < prio)
            enqueue_flag = ENQUEUE_HEAD;
        new_class = &rt_sched_class;
    } else {
        if (dl_prio(oldprio))
            p->dl.dl_boosted = 0;
        new_class = &fair_sched_class;
    }
    p->sched_class = new_class;
    p->prio = prio;
    if (running)
        p->sched_class->set_curr_task(rq);
    if (queued)
        enqueue_task(rq, p, enqueue_flag);
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
    raw_spin_unlock(&rq->lock);
}

early_initcall(migration_init);
