// What a scheduler case must leave as it found it: this CPU's queued tasks,
// fair tasks and fair load, and the uninterruptible sleepers summed over
// the CPUs (a single CPU's count may wrap).
#pragma once

#include "../../../kernel/sched/sched.h"

#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/timer.h>

namespace sched_ktest {

struct rq_counts {
    unsigned int nr_running, h_nr_running;
    unsigned long weight, nr_uninterruptible;
};

inline rq_counts counts_now()
{
    struct rq *rq = this_rq();
    unsigned long unint = 0;
    int cpu;
    for_each_possible_cpu(cpu) unint += cpu_rq(cpu)->nr_uninterruptible;
    return {rq->nr_running, rq->cfs.h_nr_running, rq->cfs.load.weight, unint};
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
}

} // namespace sched_ktest
