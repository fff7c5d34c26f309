// The real-time class under real tasks: priority order of wake-ups, the
// queue's counts, and with one CPU online no task counted as migratable
// and no CPU in the overload mask; the debug text of an empty fair queue.
#include "ktask.h"
#include "../capture.h"

#include "../../../kernel/sched/sched.h"

#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/sched.h>

namespace {

struct rt_sleeper {
    volatile int asleep;
    volatile int order; // position among the wakers, from 1
    volatile int *next;
};

int sleep_then_note(void *arg)
{
    auto *s = static_cast<rt_sleeper *>(arg);
    set_current_state(TASK_UNINTERRUPTIBLE);
    s->asleep = 1;
    schedule();
    *s->next = *s->next + 1;
    s->order = *s->next;
    return 0;
}

void expect_no_overload(ktest *t, struct rq *rq)
{
    KT_EXPECT_EQ(t, rq->rt.rt_nr_migratory, 0ul);
    KT_EXPECT_EQ(t, rq->rt.overloaded, 0);
    KT_EXPECT_EQ(t, rq->dl.dl_nr_migratory, 0ul);
    KT_EXPECT_EQ(t, rq->dl.overloaded, 0);
    KT_EXPECT_EQ(t, atomic_read(&rq->rd->rto_count), 0);
    KT_EXPECT(t, cpumask_empty(&rq->rd->rto_mask));
    KT_EXPECT_EQ(t, atomic_read(&rq->rd->dlo_count), 0);
    KT_EXPECT(t, cpumask_empty(&rq->rd->dlo_mask));
}

// Two FIFO tasks woken together: both counted on the real-time queue, none
// migratable (both bound to the waker's CPU, so that other CPUs cannot
// pull them away), the more urgent runs first and both run before the
// normal-class waker.
void fifo_wakeups_in_priority_order(ktest *t)
{
    volatile int next = 0;
    rt_sleeper low = {0, 0, &next}, high = {0, 0, &next};
    task_struct *a = ktask_start(sleep_then_note, &low, "kt-rt-low");
    task_struct *b = ktask_start(sleep_then_note, &high, "kt-rt-high");
    while (!low.asleep || !high.asleep || a->on_rq || b->on_rq)
        yield();
    struct cpumask here;
    cpumask_clear(&here);
    cpumask_set_cpu(raw_smp_processor_id(), &here);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(a, &here), 0);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(b, &here), 0);
    struct sched_param lp = {10}, hp = {20};
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(a, SCHED_FIFO, &lp), 0);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(b, SCHED_FIFO, &hp), 0);
    KT_EXPECT(t, a->sched_class == &rt_sched_class && a->prio == 89);
    KT_EXPECT(t, b->sched_class == &rt_sched_class && b->prio == 79);
    KT_EXPECT(t, a->nr_cpus_allowed > 0);

    preempt_disable();
    struct rq *rq = this_rq();
    unsigned int nr_before = rq->nr_running;
    wake_up_process(a);
    wake_up_process(b);
    KT_EXPECT_EQ(t, rq->rt.rt_nr_running, 2u);
    KT_EXPECT_EQ(t, rq->rt.rt_nr_total, 2ul);
    KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, 79);
    // Interrupts may wake others meanwhile: at least these two more.
    KT_EXPECT(t, rq->nr_running >= nr_before + 2);
    KT_EXPECT_EQ(t, rq->rt.rt_queued, 1);
    KT_EXPECT(t, plist_head_empty(&rq->rt.pushable_tasks));
    expect_no_overload(t, rq);
    KT_EXPECT(t, test_tsk_need_resched(current));
    preempt_enable();

    // Both ran at preempt_enable, before this line.
    KT_EXPECT_EQ(t, high.order, 1);
    KT_EXPECT_EQ(t, low.order, 2);
    ktask_wait_dead(a);
    ktask_wait_dead(b);
    KT_EXPECT_EQ(t, rq->rt.rt_nr_running, 0u);
    KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, MAX_RT_PRIO);
    expect_no_overload(t, rq);
}

// An empty fair queue's extremes read as -1 ns, printed 0.000001, and its
// spread as 0.
void sched_debug_empty_tree(ktest *t)
{
    static struct cfs_rq empty;
    memset(&empty, 0, sizeof(empty));
    init_cfs_rq(&empty);
    empty.tg = &root_task_group;
    empty.rq = cpu_rq(0);
    static char text[4096];
    struct seq_file m = {};
    m.buf = text;
    m.size = sizeof(text) - 1;
    print_cfs_rq(&m, 0, &empty);
    KT_EXPECT(t, m.count < m.size);
    text[m.count] = '\0';
    static const char *const lines[] = {
        "\ncfs_rq[0]:/\n",
        "  .MIN_vruntime                  : 0.000001\n",
        "  .max_vruntime                  : 0.000001\n",
        "  .spread                        : 0.000000\n",
        "  .nr_running                    : 0\n",
        "  .avg->runnable_avg_sum         : ",
    };
    for (const char *l : lines)
        if (!strstr(text, l))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" not in:\n%s", l, text);
}

// Replenishment pays an overrun back one budget at a time: 2.5 budgets
// overrun take three, and the deadline moves three periods.  A deadline
// left behind the clock even then starts a fresh instance.
void dl_overrun_replenishments(ktest *t)
{
    const u64 budget = 10000000, period = 100000000;
    struct {
        s64 runtime;
        u64 deadline, clock;
        s64 want_runtime;
        u64 want_deadline;
    } cases[] = {
        {-(s64)(budget * 5 / 2), 1000 * period, 1000 * period, (s64)budget / 2, 1003 * period},
        {0, 1000 * period, 1000 * period, (s64)budget, 1001 * period},
        {-(s64)budget, 1000 * period, 1000 * period, (s64)budget, 1002 * period},
        {1, 1000 * period, 1000 * period, 1, 1000 * period},
        // Still behind the clock after paying back: afresh from the clock.
        {-1, 1000 * period, 1010 * period, (s64)budget, 1010 * period + period},
    };
    for (auto &c : cases) {
        struct sched_dl_entity dl_se = {};
        dl_se.dl_runtime = budget;
        dl_se.dl_deadline = dl_se.dl_period = period;
        dl_se.runtime = c.runtime;
        dl_se.deadline = c.deadline;
        dl_replenish(&dl_se, &dl_se, c.clock);
        if (dl_se.runtime != c.want_runtime || dl_se.deadline != c.want_deadline)
            ktest_fail(t, __FILE__, __LINE__, "runtime %lld: got %lld at %llu, want %lld at %llu", (long long)c.runtime,
                       (long long)dl_se.runtime, (unsigned long long)dl_se.deadline, (long long)c.want_runtime,
                       (unsigned long long)c.want_deadline);
    }
}

// The bandwidth ratio in 20 fractional bits.
void dl_to_ratio(ktest *t)
{
    KT_EXPECT_EQ(t, to_ratio(100, ~0ULL), 1ULL << 20);
    KT_EXPECT_EQ(t, to_ratio(0, 5), 0ULL);
    KT_EXPECT_EQ(t, to_ratio(1000000, 950000), 996147ULL);
    KT_EXPECT_EQ(t, to_ratio(100000000, 10000000), 104857ULL);
    // Beyond 32 bits of runtime << 20.
    KT_EXPECT_EQ(t, to_ratio(4000000000ULL, 2000000000ULL), 1ULL << 19);
}

// One task's line: name, state letter, "running" or the saved PC, then
// stack, PID, parent and flags; the CPU dump names the CPU first.
void show_task_lines(ktest *t)
{
    ktest_util::capture cap;
    sched_show_task(current);
    dump_cpu_task(0);
    const char *text = cap.finish();
    char want[64];
    snprintf(want, sizeof(want), "%-15.15s R running      0 %5d ", current->comm, current->pid);
    if (!strstr(text, want))
        ktest_fail(t, __FILE__, __LINE__, "\"%s\" not in:\n%s", want, text);
    KT_EXPECT(t, strstr(text, "Task dump for CPU 0:\n") != nullptr);
}

} // namespace

KTEST_SUITE(sched_rt, KTEST_CASE(fifo_wakeups_in_priority_order), KTEST_CASE(sched_debug_empty_tree),
            KTEST_CASE(dl_overrun_replenishments), KTEST_CASE(dl_to_ratio), KTEST_CASE(show_task_lines));
