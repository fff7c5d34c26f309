// What a scheduler case must leave as it found it: this CPU's queued tasks,
// fair tasks and fair load, and the uninterruptible sleepers summed over
// the CPUs (a single CPU's count may wrap).
//
// Only the counts the case's own tasks make are compared.  Background work
// may come and go between the two readings (on an emulator that the host
// stalled, the clock-source watchdog marks the TSC unstable and queues its
// work), so each reading takes every other task's share out again, task by
// task, with the run queues locked: what remains is the runner's, plus
// whatever a task left behind when its accounting went wrong.
#pragma once

#include "../../../kernel/sched/sched.h"

#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/timer.h>

namespace sched_ktest {

struct rq_counts {
    unsigned int nr_running, h_nr_running;
    unsigned long weight, nr_uninterruptible;
    unsigned long load; // the run queue's own load, fair tasks' at the top level
};

// A task that is off its run queue and counted in nr_uninterruptible; a
// wake-up in flight keeps the count until the task is queued again.
inline bool counted_uninterruptible(const struct task_struct *p)
{
    long state = READ_ONCE(p->state);
    if (state == TASK_WAKING)
        return p->sched_contributes_to_load;
    return (state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

// `own` is a task of the case's that stays counted, to see it queued.
inline rq_counts counts_now(const struct task_struct *own = nullptr)
{
    unsigned long flags;
    int cpu;
    read_lock(&tasklist_lock);
    local_irq_save(flags);
    // Nothing holds two run queues' locks at once: any order will do.
    for_each_possible_cpu(cpu) raw_spin_lock(&cpu_rq(cpu)->lock);
    struct rq *rq = this_rq();
    rq_counts c = {rq->nr_running, rq->cfs.h_nr_running, rq->cfs.load.weight, 0, rq->load.weight};
    for_each_possible_cpu(cpu) c.nr_uninterruptible += cpu_rq(cpu)->nr_uninterruptible;
    struct task_struct *g, *p;
    for_each_process(g) {
        for_each_thread(g->signal, p) {
            if (p == current || p == own)
                continue;
            if (!p->on_rq) {
                c.nr_uninterruptible -= counted_uninterruptible(p);
            } else if (task_rq(p) == rq) {
                c.nr_running--;
                if (p->sched_class == &fair_sched_class) {
                    c.h_nr_running--;
                    c.weight -= p->se.load.weight;
                    c.load -= p->se.load.weight;
                }
            }
        }
    }
    for_each_possible_cpu(cpu) raw_spin_unlock(&cpu_rq(cpu)->lock);
    local_irq_restore(flags);
    read_unlock(&tasklist_lock);
    return c;
}

// Cases that need this CPU to themselves first let background work end:
// callbacks queued by earlier cases keep grace periods, and so the RCU
// kthreads' wake-ups, going until they have run.
inline void settle_background()
{
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    msleep(2 * 1000 / HZ);
}

// The counts a case starts from, once background work has settled.
inline rq_counts settled_counts()
{
    settle_background();
    return counts_now();
}

inline void expect_counts(ktest *t, const rq_counts &before)
{
    rq_counts now = counts_now();
    KT_EXPECT_EQ(t, now.nr_running, before.nr_running);
    KT_EXPECT_EQ(t, now.h_nr_running, before.h_nr_running);
    KT_EXPECT_EQ(t, now.weight, before.weight);
    KT_EXPECT_EQ(t, now.nr_uninterruptible, before.nr_uninterruptible);
    KT_EXPECT_EQ(t, now.load, before.load);
}

} // namespace sched_ktest
