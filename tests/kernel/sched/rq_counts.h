// What a scheduler case must leave as it found it: this CPU's queued tasks,
// fair tasks and fair load, and the uninterruptible sleepers summed over
// the CPUs (a single CPU's count may wrap).
#pragma once

#include "../../../kernel/sched/sched.h"

#include <tovix/ktest.h>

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

inline void expect_counts(ktest *t, const rq_counts &before)
{
    rq_counts now = counts_now();
    KT_EXPECT_EQ(t, now.nr_running, before.nr_running);
    KT_EXPECT_EQ(t, now.h_nr_running, before.h_nr_running);
    KT_EXPECT_EQ(t, now.weight, before.weight);
    KT_EXPECT_EQ(t, now.nr_uninterruptible, before.nr_uninterruptible);
}

} // namespace sched_ktest
