// The fair class on the running system: CPU-bound test tasks share the
// CPU by weight over one second, min_vruntime only grows meanwhile, and
// the run queue's counts and loads are back where they started afterwards.
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/math64.h>
#include <tovix/sched.h>
#include <tovix/x86/processor.h>

#include "../../../kernel/sched/sched.h"
#include "ktask.h"
#include "rq_counts.h"

using namespace sched_ktest;

namespace {

struct loop_arg {
    const volatile unsigned long *until; // jiffies; 0 until both loops are set up
    u64 ran;                 // ns of CPU from the start to the end
    bool min_vruntime_fell;
};

// min_vruntime as lock-free readers take it: on 32 bits its read is two
// loads, and a tick between them can tear it (seen as a fall when the
// low word wraps).
u64 read_min_vruntime(struct cfs_rq *cfs)
{
    u64 v, copy;
    do {
        copy = READ_ONCE(cfs->min_vruntime_copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        v = READ_ONCE(cfs->min_vruntime);
    } while (v != copy);
    return v;
}

int cpu_loop(void *data)
{
    auto *a = static_cast<loop_arg *>(data);
    // Nothing counts until both loops have their CPU and nice value: a
    // stretch at equal weights (the starter delayed between them) would
    // pull the shares together.
    while (!*a->until)
        cpu_relax();
    const u64 start = current->se.sum_exec_runtime;
    struct cfs_rq *cfs = &this_rq()->cfs;
    u64 last = read_min_vruntime(cfs);
    while (time_before(jiffies, *a->until)) {
        u64 now = read_min_vruntime(cfs);
        if ((s64)(now - last) < 0)
            a->min_vruntime_fell = true;
        last = now;
        cpu_relax();
    }
    a->ran = current->se.sum_exec_runtime - start;
    return 0;
}

// Two loops at the given nice values for one second; returns the first
// one's share of their CPU time in percent.
long share_percent(ktest *t, long nice_a, long nice_b)
{
    rq_counts before = counts_now();
    volatile unsigned long until = 0;
    loop_arg a{}, b{};
    a.until = b.until = &until;
    task_struct *ta = ktask_start(cpu_loop, &a, "fair-a");
    task_struct *tb = ktask_start(cpu_loop, &b, "fair-b");
    // Weights split one CPU: with several, each loop could have its own.
    const struct cpumask *one = cpumask_of(raw_smp_processor_id());
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(ta, one), 0);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(tb, one), 0);
    set_user_nice(ta, nice_a);
    set_user_nice(tb, nice_b);
    until = (jiffies + HZ) ?: 1; // never 0, which means "not yet"
    ktask_wait_dead(ta);
    ktask_wait_dead(tb);
    KT_EXPECT(t, !a.min_vruntime_fell);
    KT_EXPECT(t, !b.min_vruntime_fell);
    expect_counts(t, before);
    KT_EXPECT(t, a.ran + b.ran > 0);
    return (long)div64_u64(a.ran * 100, a.ran + b.ran);
}

void two_nice0_loops_split_evenly(ktest *t)
{
    long share = share_percent(t, 0, 0);
    KT_EXPECT(t, share >= 45 && share <= 55);
}

void nice0_against_nice5_takes_three_quarters(ktest *t)
{
    // 1024 / (1024 + 335) = 75.3%.
    long share = share_percent(t, 0, 5);
    KT_EXPECT(t, share >= 70 && share <= 80);
}

} // namespace

KTEST_SUITE(fair, KTEST_CASE(two_nice0_loops_split_evenly), KTEST_CASE(nice0_against_nice5_takes_three_quarters));
