// Per-CPU hotplug threads: a descriptor's thread through its whole life
// (created parked, set up once on its CPU, parked and unparked as for a
// CPU going down and coming back, cleaned up when unregistered), a
// descriptor whose thread cannot be created, and ksoftirqd as a user.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/kthread.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/smpboot.h>
#include <tovix/timer.h>

#include "kthread_helpers.h"

using namespace kthread_test;

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

namespace {

DEFINE_PER_CPU(struct task_struct *, ktest_hp_task);

// The counts are CPU 0's thread's: registration makes one thread on every
// online CPU, and the others' calls are counted on their own.
struct hp_record {
    int create, setup, cleanup, park, unpark, pre_unpark, runs;
    bool created_off_cpu, cleanup_online;
    task_struct *setup_in, *pre_unpark_in;
    int should_run;
    struct completion ran;
    int create_on[NR_CPUS], pre_unpark_on[NR_CPUS], cleanup_on[NR_CPUS];
};
hp_record hp;

task_struct *hp_task() { return per_cpu(ktest_hp_task, 0); }

// Only CPU 0's thread is given work.
int hp_should_run(unsigned int cpu) { return cpu == 0 && READ_ONCE(hp.should_run); }
void hp_fn(unsigned int)
{
    hp.should_run = 0;
    hp.runs++;
    complete(&hp.ran);
}
void hp_create(unsigned int cpu)
{
    hp.create_on[cpu]++;
    if (cpu)
        return;
    hp.create++;
    task_struct *k = hp_task();
    hp.created_off_cpu = k && k->state == TASK_PARKED && !k->on_cpu;
}
void hp_setup(unsigned int cpu)
{
    if (cpu)
        return;
    hp.setup++;
    hp.setup_in = current;
}
void hp_cleanup(unsigned int cpu, bool online)
{
    hp.cleanup_on[cpu]++;
    if (cpu)
        return;
    hp.cleanup++;
    hp.cleanup_online = online;
}
void hp_park(unsigned int cpu)
{
    if (!cpu)
        hp.park++;
}
void hp_unpark(unsigned int cpu)
{
    if (!cpu)
        hp.unpark++;
}
void hp_pre_unpark(unsigned int cpu)
{
    hp.pre_unpark_on[cpu]++;
    if (cpu)
        return;
    hp.pre_unpark++;
    hp.pre_unpark_in = current;
}

smp_hotplug_thread hp_desc = {
    .store = &ktest_hp_task,
    .list = {},
    .thread_should_run = hp_should_run,
    .thread_fn = hp_fn,
    .create = hp_create,
    .setup = hp_setup,
    .cleanup = hp_cleanup,
    .park = hp_park,
    .unpark = hp_unpark,
    .pre_unpark = hp_pre_unpark,
    .selfparking = false,
    .thread_comm = "ktest_hp/%u",
};

// Gives the thread work and waits until it has done it.
void run_once(task_struct *k)
{
    reinit_completion(&hp.ran);
    WRITE_ONCE(hp.should_run, 1);
    wake_up_process(k);
    wait_for_completion(&hp.ran);
}

void descriptor_thread_lifecycle(ktest *t)
{
    task_counts base = task_counts::now();
    hp = hp_record{};
    init_completion(&hp.ran);

    KT_EXPECT_EQ(t, smpboot_register_percpu_thread(&hp_desc), 0);
    task_struct *k = hp_task();
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    KT_EXPECT_STREQ(t, k->comm, "ktest_hp/0");
    KT_EXPECT(t, k->real_parent == kthreadd_task);
    KT_EXPECT_EQ(t, hp.create, 1);
    KT_EXPECT(t, hp.created_off_cpu);
    // Registration unparked it: the first work runs after the set-up, in
    // the thread, bound to its CPU.
    KT_EXPECT_EQ(t, hp.pre_unpark, 1);
    KT_EXPECT(t, hp.pre_unpark_in == current);
    run_once(k);
    KT_EXPECT_EQ(t, hp.setup, 1);
    KT_EXPECT(t, hp.setup_in == k);
    KT_EXPECT_EQ(t, hp.runs, 1);
    KT_EXPECT_EQ(t, cpumask_weight(&k->cpus_allowed), 1u);
    KT_EXPECT(t, cpumask_test_cpu(0, &k->cpus_allowed));
    // Every other online CPU got its own thread, bound to it, the same way.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        task_struct *other = per_cpu(ktest_hp_task, cpu);
        KT_EXPECT(t, other != nullptr);
        KT_EXPECT_EQ(t, hp.create_on[cpu], 1);
        KT_EXPECT_EQ(t, hp.pre_unpark_on[cpu], 1);
        if (cpu && other) {
            KT_EXPECT(t, other != k);
            KT_EXPECT_EQ(t, cpumask_weight(&other->cpus_allowed), 1u);
            KT_EXPECT(t, cpumask_test_cpu(cpu, &other->cpus_allowed));
        }
    }

    // The CPU going down parks it (the self-parking stopper stays);
    // coming back unparks the same thread without a second set-up.
    smpboot_park_threads(0);
    KT_EXPECT_EQ(t, hp.park, 1);
    KT_EXPECT_EQ(t, k->state, TASK_PARKED);
    task_struct *stopper = find_thread("migration/0");
    KT_EXPECT(t, stopper && stopper->state != TASK_PARKED);
    smpboot_unpark_threads(0);
    KT_EXPECT_EQ(t, hp.pre_unpark, 2);
    run_once(k);
    KT_EXPECT_EQ(t, hp.unpark, 1);
    KT_EXPECT_EQ(t, hp.setup, 1);
    KT_EXPECT_EQ(t, hp.runs, 2);
    KT_EXPECT(t, hp_task() == k);
    if (stopper)
        put_task_struct(stopper);

    // A CPU that comes up finds the thread there already.
    KT_EXPECT_EQ(t, smpboot_create_threads(0), 0);
    KT_EXPECT(t, hp_task() == k);
    KT_EXPECT_EQ(t, hp.create, 1);

    smpboot_unregister_percpu_thread(&hp_desc);
    KT_EXPECT(t, hp_task() == nullptr);
    KT_EXPECT_EQ(t, hp.cleanup, 1);
    KT_EXPECT(t, hp.cleanup_online);
    for_each_online_cpu(cpu) {
        KT_EXPECT(t, per_cpu(ktest_hp_task, cpu) == nullptr);
        KT_EXPECT_EQ(t, hp.cleanup_on[cpu], 1);
    }
    expect_counts_back(t, base);
}

// With no room for another task the registration fails as a whole: no
// thread, no callback, and the descriptor is not registered (a CPU coming
// up afterwards gets no thread of it either).
void failing_descriptor_leaves_no_thread(ktest *t)
{
    task_counts base = task_counts::now();
    hp = hp_record{};
    init_completion(&hp.ran);

    int saved_max = max_threads;
    max_threads = nr_threads;
    int ret = smpboot_register_percpu_thread(&hp_desc);
    max_threads = saved_max;
    KT_EXPECT_EQ(t, ret, -EAGAIN);
    KT_EXPECT(t, hp_task() == nullptr);
    KT_EXPECT_EQ(t, smpboot_create_threads(0), 0);
    KT_EXPECT(t, hp_task() == nullptr);
    KT_EXPECT_EQ(t, hp.create + hp.setup + hp.pre_unpark + hp.cleanup, 0);
    expect_counts_back(t, base);
}

struct softirq_seen {
    task_struct *ran_in;
    struct completion done;
};
softirq_seen sseen;

void note_softirq(unsigned long)
{
    sseen.ran_in = current;
    complete(&sseen.done);
}

// A soft interrupt raised in task context wakes the CPU's ksoftirqd at
// once, and the thread runs it (unless an interrupt's exit gets there first).
void ksoftirqd_takes_task_context_raises(ktest *t)
{
    task_struct *k = find_thread("ksoftirqd/0");
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    KT_EXPECT(t, k == per_cpu(ksoftirqd, 0));
    KT_EXPECT(t, k->real_parent == kthreadd_task);
    KT_EXPECT(t, cpumask_weight(&k->cpus_allowed) == 1 && cpumask_test_cpu(0, &k->cpus_allowed));

    sseen = softirq_seen{};
    init_completion(&sseen.done);
    // A tasklet raises its soft interrupt the way any raiser does; the
    // numbers themselves all belong to their subsystems (borrowing the
    // network's receive one once left it dead for every later user).
    struct tasklet_struct tl;
    tasklet_init(&tl, note_softirq, 0);
    // The thread may still be finishing an earlier suite's work, or on its
    // way back to sleep on a busy host: sample only once it sleeps.
    long before = -1;
    for (int tries = 0; tries < 10000; tries++) {
        preempt_disable();
        before = k->state;
        if (before == TASK_INTERRUPTIBLE)
            break;
        preempt_enable();
        msleep(1);
    }
    if (before != TASK_INTERRUPTIBLE)
        preempt_disable();
    tasklet_schedule(&tl);
    long after = k->state;
    preempt_enable();
    wait_for_completion(&sseen.done);
    tasklet_kill(&tl);
    KT_EXPECT_EQ(t, before, TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, after, TASK_RUNNING);
    KT_EXPECT(t, sseen.ran_in == k || sseen.ran_in == current);
    put_task_struct(k);
}

} // namespace

KTEST_SUITE(smpboot, KTEST_CASE(descriptor_thread_lifecycle), KTEST_CASE(failing_descriptor_leaves_no_thread),
            KTEST_CASE(ksoftirqd_takes_task_context_raises));
