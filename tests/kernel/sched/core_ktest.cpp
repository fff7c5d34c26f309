// The scheduler core under real tasks: switching, sleeping and waking,
// preemption at the tick and at preempt_enable, the wake-up edge cases, the
// atomic-context report and the pipeline's migration refusal.  Every case
// checks that the run queue's counts are back where they started.
#include "ktask.h"
#include "rq_counts.h"

#include "../../../kernel/sched/sched.h"

#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/sched.h>

extern "C" int __oflux_migrate_head(void);
extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state);

using namespace sched_ktest;

namespace {

int return_arg(void *arg) { return (int)(long)arg; }

void new_task_runs_and_ends(ktest *t)
{
    rq_counts before = settled_counts();
    unsigned long long switches = nr_context_switches();
    // The new task may preempt the runner at the next tick: not before the checks.
    preempt_disable();
    task_struct *p = ktask_start(return_arg, (void *)42L, "kt-ret");
    KT_EXPECT_EQ(t, p->on_rq, 1);
    KT_EXPECT(t, p->sched_class == &fair_sched_class);
    KT_EXPECT_EQ(t, p->state, TASK_RUNNING);
    KT_EXPECT_EQ(t, counts_now(p).nr_running, before.nr_running + 1);
    preempt_enable();
    ktask_wait_dead(p);
    // The fixture froze the result before freeing; read through a fresh one.
    task_struct *q = ktask_start(return_arg, (void *)7L, "kt-ret2");
    ktask_wait_dead(q);
    KT_EXPECT(t, nr_context_switches() >= switches + 4);
    expect_counts(t, before);
}

struct sleeper {
    volatile int asleep;
    volatile int woken;
    long state;
};

int sleep_once(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    set_current_state(s->state);
    s->asleep = 1;
    schedule();
    s->woken = 1;
    return 0;
}

// Gives the CPU away until cond holds (the runner is a fair task too).
template <typename F> bool run_others_until(F cond)
{
    for (int i = 0; i < 100000 && !cond(); i++) {
        set_tsk_need_resched(current);
        schedule();
    }
    return cond();
}

void sleeper_is_woken_and_counted(ktest *t)
{
    rq_counts before = settled_counts();
    static const long states[] = {TASK_UNINTERRUPTIBLE, TASK_INTERRUPTIBLE};
    for (long st : states) {
        sleeper s = {0, 0, st};
        task_struct *p = ktask_start(sleep_once, &s, "kt-sleep");
        KT_EXPECT(t, run_others_until([&] { return s.asleep && !READ_ONCE(p->on_cpu); }));
        KT_EXPECT_EQ(t, p->state, st);
        KT_EXPECT_EQ(t, p->on_rq, 0);
        // Asleep: a wake-up for the other kind of sleep leaves it be.
        KT_EXPECT_EQ(t, wake_up_state(p, (unsigned)(TASK_NORMAL & ~st)), 0);
        KT_EXPECT_EQ(t, p->state, st);
        unsigned long nv = p->nvcsw;
        // The woken task may preempt the runner (at the wake-up or at the
        // next tick): it must not run before the checks.
        preempt_disable();
        KT_EXPECT_EQ(t, wake_up_process(p), 1);
        KT_EXPECT_EQ(t, p->on_rq, 1);
        KT_EXPECT_EQ(t, p->state, TASK_RUNNING);
        // A second wake-up of a running task is a no-op.
        KT_EXPECT_EQ(t, wake_up_process(p), 0);
        preempt_enable();
        ktask_wait_dead(p);
        KT_EXPECT_EQ(t, s.woken, 1);
        KT_EXPECT_EQ(t, nv, 1ul);
    }
    expect_counts(t, before);
}

int spin_forever_until(void *arg)
{
    auto *stop = static_cast<volatile int *>(arg);
    while (!*stop)
        cpu_relax();
    return 0;
}

// The wake-up table on a task that is queued and not running.
void wakeup_edge_cases(ktest *t)
{
    rq_counts before = settled_counts();
    // It spins until told: should it get the CPU before preemption is off,
    // it must still be there, queued, for the table, not gone.
    volatile int stop = 0;
    task_struct *p = ktask_start(spin_forever_until, (void *)&stop, "kt-wake");
    struct row {
        long state;
        unsigned mask;
        int result;
        long after;
    };
    static const row rows[] = {
        {TASK_RUNNING, TASK_NORMAL, 0, TASK_RUNNING},
        {TASK_INTERRUPTIBLE | TASK_HEAD_MIGRATING, TASK_INTERRUPTIBLE, 0,
         TASK_INTERRUPTIBLE | TASK_HEAD_MIGRATING},
        {TASK_INTERRUPTIBLE | TASK_WAKE_BLOCKED, TASK_NORMAL, 0, TASK_INTERRUPTIBLE | TASK_WAKE_BLOCKED},
        {TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE, 0, TASK_INTERRUPTIBLE},
        {TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE, 1, TASK_RUNNING},  // still queued: state 0 only
        {TASK_UNINTERRUPTIBLE, TASK_NORMAL, 1, TASK_RUNNING},
    };
    // The task must not run meanwhile: no preemption until the table is done.
    preempt_disable();
    for (const row &r : rows) {
        p->state = r.state;
        KT_EXPECT_EQ(t, try_to_wake_up(p, r.mask, 0), r.result);
        KT_EXPECT_EQ(t, p->state, r.after);
        KT_EXPECT_EQ(t, p->on_rq, 1);
    }
    p->state = TASK_RUNNING;
    stop = 1;
    preempt_enable();
    ktask_wait_dead(p);
    expect_counts(t, before);
}

int sleep_with_signal(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    s->state = current->state;
    s->woken = current->on_rq;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    return 0;
}

// An interruptible sleep with a signal pending ends at once: the task
// stays queued in state 0.
void pending_signal_keeps_sleeper_queued(ktest *t)
{
    rq_counts before = settled_counts();
    sleeper s = {0, 0, -1};
    task_struct *p = ktask_start(sleep_with_signal, &s, "kt-sig");
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, s.state, TASK_RUNNING);
    KT_EXPECT_EQ(t, s.woken, 1);
    expect_counts(t, before);
}

struct looper {
    volatile int stop;
    volatile unsigned long count;
};

int loop_counting(void *arg)
{
    auto *l = static_cast<looper *>(arg);
    while (!l->stop)
        l->count = l->count + 1;
    return 0;
}

// Neither the runner nor the loop ever gives the CPU away: only the tick's
// reschedule, taken on the interrupt return, moves it between them.
void tick_preempts_kernel_loop(ktest *t)
{
    rq_counts before = settled_counts();
    looper l = {0, 0};
    unsigned long my_nivcsw = current->nivcsw;
    task_struct *p = ktask_start(loop_counting, &l, "kt-loop");
    for (unsigned long spins = 0; !READ_ONCE(l.count) && spins < 2000000000ul; spins++)
        cpu_relax();
    KT_EXPECT(t, READ_ONCE(l.count) != 0);
    KT_EXPECT(t, current->nivcsw > my_nivcsw);
    l.stop = 1;
    ktask_wait_dead(p);
    KT_EXPECT(t, p != nullptr);
    expect_counts(t, before);
}

int set_flag(void *arg)
{
    *static_cast<volatile int *>(arg) = 1;
    return 0;
}

// A reschedule pending under preempt_disable happens at preempt_enable.
void preempt_enable_reschedules(ktest *t)
{
    rq_counts before = settled_counts();
    volatile int ran = 0;
    preempt_disable();
    task_struct *p = ktask_start(set_flag, (void *)&ran, "kt-flag");
    unsigned long flags;
    struct rq *rq = task_rq_lock(current, &flags);
    resched_task(current);
    task_rq_unlock(rq, current, &flags);
    KT_EXPECT_EQ(t, preempt_count_raw(), 1);
    // The new task starts a slice behind; the slice grows with the number
    // of CPUs.  Spin until the ticks have charged this task past it, so
    // that the new one is the first to run (bounded for a stuck tick).
    auto vruntime = [](task_struct *q) {
        u64 v;
        do
            v = READ_ONCE(q->se.vruntime);
        while (v != READ_ONCE(q->se.vruntime));
        return v;
    };
    unsigned long start = jiffies;
    for (int i = 0; i < 1000000 || ((s64)(vruntime(current) - vruntime(p)) <= 0 &&
                                    time_before(jiffies, start + 10 * HZ));
         i++)
        cpu_relax();
    KT_EXPECT_EQ(t, ran, 0);
    unsigned long niv = current->nivcsw;
    preempt_enable();
    KT_EXPECT_EQ(t, ran, 1);
    // Preempted there, at least once: another task of this CPU queued
    // behind this one's charged run may take its turn as well.
    KT_EXPECT(t, current->nivcsw >= niv + 1);
    ktask_wait_dead(p);
    expect_counts(t, before);
}

// A real-time task woken here while the runner holds preemption off asks
// the schedule loop to skip its clock update.  The tick must still move the
// run-queue clock meanwhile: frozen, it would stop charging the runner, and
// the woken task, picked at the frozen time, would be charged the whole
// stretch as its own run at its first update.
void clock_moves_while_a_preemption_waits(ktest *t)
{
    rq_counts before = settled_counts();
    sleeper s = {0, 0, TASK_UNINTERRUPTIBLE};
    task_struct *p = ktask_start(sleep_once, &s, "kt-rtwake");
    KT_EXPECT(t, run_others_until([&] { return s.asleep && !READ_ONCE(p->on_cpu) && !READ_ONCE(p->on_rq); }));
    struct cpumask here;
    cpumask_clear(&here);
    cpumask_set_cpu(raw_smp_processor_id(), &here);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &here), 0);
    struct sched_param sp = {10};
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);

    preempt_disable();
    struct rq *rq = this_rq();
    auto clock_now = [rq] {
        unsigned long flags;
        raw_spin_lock_irqsave(&rq->lock, flags);
        u64 c = rq->clock;
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        return c;
    };
    wake_up_process(p);
    KT_EXPECT(t, test_tsk_need_resched(current));
    KT_EXPECT_EQ(t, rq->skip_clock_update, 1);
    // Three ticks' worth of clock, bounded generously for a stuck clock.
    u64 c0 = clock_now();
    unsigned long start = jiffies;
    while (clock_now() - c0 < 3ull * (NSEC_PER_SEC / HZ) && time_before(jiffies, start + 10 * HZ))
        cpu_relax();
    KT_EXPECT(t, clock_now() - c0 >= 3ull * (NSEC_PER_SEC / HZ));
    preempt_enable();
    KT_EXPECT_EQ(t, s.woken, 1);
    ktask_wait_dead(p);
    expect_counts(t, before);
}

DEFINE_SPINLOCK(atomic_lock);

int schedule_under_spinlock(void *)
{
    spin_lock(&atomic_lock);
    schedule();
    spin_unlock(&atomic_lock);
    return 0;
}

void sleeping_under_spinlock_is_reported(ktest *t)
{
    rq_counts before = settled_counts();
    unsigned long taints = tainted_mask;
    ktest_capture_begin();
    task_struct *p = ktask_start(schedule_under_spinlock, nullptr, "kt-atomic");
    ktask_wait_dead(p);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "BUG: scheduling while atomic: kt-atomic/") != nullptr);
    KT_EXPECT(t, strstr(out, "/0x00000002\n") != nullptr);
    KT_EXPECT(t, strstr(out, "Preemption disabled at:") != nullptr);
    KT_EXPECT(t, test_taint(TAINT_WARN));
    tainted_mask = taints;
    expect_counts(t, before);
}

int migrate_with_signal(void *arg)
{
    auto *res = static_cast<int *>(arg);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int count = preempt_count();
    res[0] = __oflux_migrate_head();
    res[1] = (int)current->state;
    res[2] = oflux_root_p();
    res[3] = preempt_count() - count;
    res[4] = this_cpu_read(oflux_percpu.task_hijacked) == current;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    return 0;
}

// A task that a signal keeps in root gets the restart error and runs on in
// root; the level the migration took was dropped by the schedule loop.
void migrate_head_refused_by_signal(ktest *t)
{
    rq_counts before = settled_counts();
    int res[5] = {};
    task_struct *p = ktask_start(migrate_with_signal, res, "kt-mig");
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, res[0], -ERESTARTSYS);
    KT_EXPECT_EQ(t, res[1], TASK_RUNNING);
    KT_EXPECT_EQ(t, res[2], 1);
    KT_EXPECT_EQ(t, res[3], 0);
    KT_EXPECT_EQ(t, res[4], 1);
    this_cpu_write(oflux_percpu.task_hijacked, nullptr);
    expect_counts(t, before);
}

// Places the pipeline and the stack dumps rely on.
void scheduler_text_and_idle(ktest *t)
{
    KT_EXPECT(t, in_sched_functions((unsigned long)__schedule));
    KT_EXPECT(t, in_sched_functions((unsigned long)schedule));
    KT_EXPECT(t, in_sched_functions((unsigned long)_raw_spin_lock));
    KT_EXPECT(t, !in_sched_functions((unsigned long)wake_up_process));
    KT_EXPECT(t, !in_sched_functions((unsigned long)scheduler_text_and_idle));
    struct rq *rq = this_rq();
    KT_EXPECT(t, rq->idle == &init_task);
    KT_EXPECT(t, init_task.sched_class == &idle_sched_class);
    KT_EXPECT_STREQ(t, init_task.comm, "swapper/0");
    KT_EXPECT_EQ(t, idle_cpu(0), 0); // the runner is running
    KT_EXPECT(t, idle_task(0) == &init_task);
    KT_EXPECT(t, stop_sched_class.pick_next_task(rq, current) == nullptr);
    KT_EXPECT_EQ(t, task_prio(current), 20);
}

int sleep_uninterruptible(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    set_current_state(TASK_UNINTERRUPTIBLE);
    s->asleep = 1;
    schedule();
    return 0;
}

void wait_task_inactive_cases(ktest *t)
{
    rq_counts before = settled_counts();
    sleeper s = {0, 0, 0};
    task_struct *p = ktask_start(sleep_uninterruptible, &s, "kt-wti");
    KT_EXPECT(t, run_others_until([&] { return s.asleep && !READ_ONCE(p->on_cpu); }));
    KT_EXPECT_EQ(t, wait_task_inactive(p, TASK_INTERRUPTIBLE), 0ul);
    unsigned long ncsw = wait_task_inactive(p, TASK_UNINTERRUPTIBLE);
    KT_EXPECT_EQ(t, ncsw, p->nvcsw | 0x80000000ul);
    KT_EXPECT(t, wait_task_inactive(p, 0) != 0);
    wake_up_process(p);
    ktask_wait_dead(p);
    expect_counts(t, before);
}

} // namespace

KTEST_SUITE(sched_core,
            KTEST_CASE(new_task_runs_and_ends),
            KTEST_CASE(sleeper_is_woken_and_counted),
            KTEST_CASE(wakeup_edge_cases),
            KTEST_CASE(pending_signal_keeps_sleeper_queued),
            KTEST_CASE(tick_preempts_kernel_loop),
            KTEST_CASE(preempt_enable_reschedules),
            KTEST_CASE(clock_moves_while_a_preemption_waits),
            KTEST_CASE(sleeping_under_spinlock_is_reported),
            KTEST_CASE(migrate_head_refused_by_signal),
            KTEST_CASE(scheduler_text_and_idle),
            KTEST_CASE(wait_task_inactive_cases));
