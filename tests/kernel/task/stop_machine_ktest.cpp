// The CPU stopper and stop_machine: works run in migration/0, one at a
// time, in queueing order, with preemption off; a parked stopper runs
// nothing; stop_machine's function runs there with the root stage
// stalled, and before the stoppers existed it ran directly, stalled too.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/kthread.h>
#include <tovix/preempt.h>
#include <tovix/smpboot.h>
#include <tovix/stop_machine.h>

#include "kthread_helpers.h"

using namespace kthread_test;

namespace {

struct stop_seen {
    task_struct *ran_in;
    bool stalled;
    bool preemptible;
    int calls;
    char order[8];
    int len;
};
stop_seen seen;

int record(void *arg)
{
    seen.ran_in = current;
    seen.stalled = irqs_disabled();
    seen.preemptible = preemptible();
    seen.calls++;
    if (seen.len < (int)sizeof(seen.order) - 1)
        seen.order[seen.len++] = *static_cast<const char *>(arg);
    return *static_cast<const char *>(arg) == 'z' ? 0 : -*static_cast<const char *>(arg);
}

task_struct *the_stopper() { return find_thread("migration/0"); }

// migration/0 is kthreadd's child, bound to CPU 0, in the stop class
// (reading FIFO 99 to anyone who looks).
void stopper_exists(ktest *t)
{
    task_struct *k = the_stopper();
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    KT_EXPECT(t, k->real_parent == kthreadd_task);
    KT_EXPECT_EQ(t, k->policy, SCHED_FIFO);
    KT_EXPECT_EQ(t, k->rt_priority, 99u);
    KT_EXPECT(t, cpumask_weight(&k->cpus_allowed) == 1 && cpumask_test_cpu(0, &k->cpus_allowed));
    put_task_struct(k);
}

// The function runs in the stopper without preemption and its result is
// the caller's; fire-and-forget works queued earlier run first.
void stop_one_cpu_runs_in_the_stopper(ktest *t)
{
    seen = stop_seen{};
    task_struct *k = the_stopper();
    static const char a = 'a', z = 'z';
    KT_EXPECT_EQ(t, stop_one_cpu(0, record, (void *)&a), -'a');
    KT_EXPECT(t, k && seen.ran_in == k);
    KT_EXPECT(t, !seen.preemptible);
    KT_EXPECT(t, !seen.stalled);

    static const char b = 'b', c = 'c';
    struct cpu_stop_work w1, w2;
    preempt_disable();
    stop_one_cpu_nowait(0, record, (void *)&b, &w1);
    stop_one_cpu_nowait(0, record, (void *)&c, &w2);
    preempt_enable();
    KT_EXPECT_EQ(t, stop_one_cpu(0, record, (void *)&z), 0);
    KT_EXPECT_STREQ(t, seen.order, "abcz");
    if (k)
        put_task_struct(k);
}

// Parked (its CPU going down), the stopper accepts nothing: -ENOENT and
// the function never runs, not even once it is enabled again.
void parked_stopper_runs_nothing(ktest *t)
{
    seen = stop_seen{};
    task_struct *k = the_stopper();
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    static const char a = 'a', z = 'z';
    KT_EXPECT_EQ(t, stop_one_cpu(0, record, (void *)&a), -ENOENT);
    struct cpu_stop_work w;
    stop_one_cpu_nowait(0, record, (void *)&a, &w);
    // Only this stopper is parked: the others would run the function.
    struct cpumask cpu0;
    cpumask_clear(&cpu0);
    cpumask_set_cpu(0, &cpu0);
    KT_EXPECT_EQ(t, stop_cpus(&cpu0, record, (void *)&a), -ENOENT);
    // Back the way CPU hotplug brings it back.
    smpboot_unpark_threads(0);
    KT_EXPECT_EQ(t, stop_one_cpu(0, record, (void *)&z), 0);
    KT_EXPECT_STREQ(t, seen.order, "z");
    put_task_struct(k);
}

// stop_machine: the function runs once, in the stopper, with the root
// stage stalled, and the caller gets its result with its own stage as
// it was.
void stop_machine_stalls_the_root(ktest *t)
{
    seen = stop_seen{};
    task_struct *k = the_stopper();
    static const char a = 'a';
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT_EQ(t, stop_machine(record, (void *)&a, nullptr), -'a');
    KT_EXPECT_EQ(t, seen.calls, 1);
    KT_EXPECT(t, seen.stalled);
    KT_EXPECT(t, k && seen.ran_in == k);
    KT_EXPECT(t, !irqs_disabled());

    // A mask naming CPU 0 runs it there; one naming no online CPU runs it nowhere.
    struct cpumask mask;
    cpumask_clear(&mask);
    cpumask_set_cpu(0, &mask);
    KT_EXPECT_EQ(t, stop_machine(record, (void *)&a, &mask), -'a');
    KT_EXPECT_EQ(t, seen.calls, 2);
    cpumask_clear(&mask);
    KT_EXPECT_EQ(t, stop_machine(record, (void *)&a, &mask), 0);
    KT_EXPECT_EQ(t, seen.calls, 2);
    if (k)
        put_task_struct(k);
}

int try_again(void *) { return try_stop_cpus(cpu_online_mask, record, nullptr); }

// A multi-CPU stop while another holds the stop mutex: -EAGAIN, at once.
void try_stop_cpus_never_waits(ktest *t)
{
    seen = stop_seen{};
    KT_EXPECT_EQ(t, stop_cpus(cpu_online_mask, try_again, nullptr), -EAGAIN);
    KT_EXPECT_EQ(t, seen.calls, 0);
}

// The boot's path, before the stoppers ran: called directly with the root
// stage stalled, whichever state the caller had comes back.  Only the boot
// CPU runs then; with others online the path is a fault that warns.
void stop_machine_before_stoppers(ktest *t)
{
    if (num_online_cpus() > 1)
        return;
    seen = stop_seen{};
    static const char a = 'a';
    stop_machine_initialized = false;
    KT_EXPECT_EQ(t, stop_machine(record, (void *)&a, nullptr), -'a');
    KT_EXPECT(t, seen.stalled);
    KT_EXPECT(t, seen.ran_in == current);
    KT_EXPECT(t, !irqs_disabled());

    unsigned long flags;
    local_irq_save(flags);
    seen.stalled = false;
    KT_EXPECT_EQ(t, __stop_machine(record, (void *)&a, nullptr), -'a');
    KT_EXPECT(t, seen.stalled);
    KT_EXPECT(t, irqs_disabled());
    local_irq_restore(flags);
    stop_machine_initialized = true;
}

} // namespace

KTEST_SUITE(stop_machine, KTEST_CASE(stopper_exists), KTEST_CASE(stop_one_cpu_runs_in_the_stopper),
            KTEST_CASE(parked_stopper_runs_nothing), KTEST_CASE(stop_machine_stalls_the_root),
            KTEST_CASE(try_stop_cpus_never_waits), KTEST_CASE(stop_machine_before_stoppers));
