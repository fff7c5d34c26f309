// Sleeping locks, wait queues and completions between two tasks: the
// runner task and a test task started by the fixture.  Each case makes the
// test task sleep on something the runner holds, looks at the sleeper's
// state and the lock's record, then lets it through.  The runner gives the
// CPU away by sleeping on a completion the test task completes just before
// it blocks.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/semaphore.h>
#include <tovix/x86/thread_info.h>

#include "ktask.h"

namespace {

struct shared {
    struct completion started;
    struct mutex m;
    struct semaphore sem;
    struct rw_semaphore rw;
    struct completion done;
    int result;
    bool through;
};

shared s;

void reset()
{
    init_completion(&s.started);
    init_completion(&s.done);
    mutex_init(&s.m);
    sema_init(&s.sem, 0);
    init_rwsem(&s.rw);
    s.result = 1;
    s.through = false;
}

// Lets the test task run until it sleeps on what it is about to take.
// The runner waits off the CPU: a mutex waiter on another CPU spins for
// as long as the owner runs, and a runner that kept calling schedule()
// stayed on its CPU, so neither ever went on.
void wait_until_asleep(task_struct *p)
{
    wait_for_completion(&s.started);
    while (__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
        schedule_timeout_uninterruptible(1);
}

int lock_mutex(void *)
{
    complete(&s.started);
    mutex_lock(&s.m);
    s.through = true;
    mutex_unlock(&s.m);
    return 0;
}

void mutex_sleeper_gets_it_on_release(ktest *t)
{
    reset();
    mutex_lock(&s.m);
    task_struct *p = ktask_start(lock_mutex, nullptr, "kt-mutex");
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, p->state, TASK_UNINTERRUPTIBLE);
    KT_EXPECT_EQ(t, s.m.count, -1);
    KT_EXPECT(t, list_first_entry(&s.m.wait_list, struct mutex_waiter, list)->task == p);
    KT_EXPECT(t, !s.through);
    mutex_unlock(&s.m);
    ktask_wait_dead(p);
    KT_EXPECT(t, s.through);
    KT_EXPECT_EQ(t, s.m.count, 1);
    KT_EXPECT(t, list_empty(&s.m.wait_list));
}

int lock_mutex_interruptible(void *)
{
    complete(&s.started);
    s.result = mutex_lock_interruptible(&s.m);
    return 0;
}

// A sleeper whose signal arrives gives up with -EINTR and leaves the count
// at -1; the holder's release then finds nobody to wake.
void mutex_sleeper_interrupted(ktest *t)
{
    reset();
    mutex_lock(&s.m);
    task_struct *p = ktask_start(lock_mutex_interruptible, nullptr, "kt-mutex-intr");
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, p->state, TASK_INTERRUPTIBLE);
    thread_info *ti = static_cast<thread_info *>(p->stack);
    __atomic_or_fetch(&ti->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST);
    wake_up_process(p);
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, s.result, -EINTR);
    KT_EXPECT_EQ(t, s.m.count, -1);
    KT_EXPECT(t, list_empty(&s.m.wait_list));
    mutex_unlock(&s.m);
    KT_EXPECT_EQ(t, s.m.count, 1);
}

int down_sem(void *)
{
    complete(&s.started);
    down(&s.sem);
    s.through = true;
    return 0;
}

void semaphore_hands_the_unit_over(ktest *t)
{
    reset();
    task_struct *p = ktask_start(down_sem, nullptr, "kt-sem");
    wait_until_asleep(p);
    KT_EXPECT(t, !list_empty(&s.sem.wait_list));
    up(&s.sem);
    KT_EXPECT_EQ(t, s.sem.count, 0);
    KT_EXPECT(t, list_empty(&s.sem.wait_list));
    ktask_wait_dead(p);
    KT_EXPECT(t, s.through);
    KT_EXPECT_EQ(t, s.sem.count, 0);
}

int write_rwsem(void *)
{
    complete(&s.started);
    down_write(&s.rw);
    s.through = true;
    up_write(&s.rw);
    return 0;
}

void writer_behind_a_reader(ktest *t)
{
    reset();
    down_read(&s.rw);
    task_struct *p = ktask_start(write_rwsem, nullptr, "kt-rwsem");
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, s.rw.count, RWSEM_WAITING_BIAS + 1);
    KT_EXPECT(t, !s.through);
    up_read(&s.rw);
    ktask_wait_dead(p);
    KT_EXPECT(t, s.through);
    KT_EXPECT_EQ(t, s.rw.count, 0);
    KT_EXPECT(t, list_empty(&s.rw.wait_list));
}

// A writer on a CPU of its own, behind a reader that waits for it to
// sleep: it must queue, never spin for as long as readers hold the
// semaphore.  A reader may hold it across a wait for that very CPU (a TLB
// shootdown, here the runner's wait for the writer to sleep), and a
// spinner with preemption off and nothing else to run never lets go.
void writer_on_another_cpu_queues_behind_a_reader(ktest *t)
{
    reset();
    down_read(&s.rw);
    task_struct *p = ktask_start(write_rwsem, nullptr, "kt-rwsem-smp");
    unsigned int here = (unsigned int)raw_smp_processor_id();
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu != here && cpu_online(cpu)) {
            KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);
            break;
        }
    }
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, s.rw.count, RWSEM_WAITING_BIAS + 1);
    KT_EXPECT(t, !list_empty(&s.rw.wait_list));
    KT_EXPECT(t, !s.through);
    up_read(&s.rw);
    ktask_wait_dead(p);
    KT_EXPECT(t, s.through);
    KT_EXPECT_EQ(t, s.rw.count, 0);
}

// Readers and writers on CPUs of their own (as many as there are), each
// taking the semaphore a few thousand times.  A writer holds it for a
// while with both halves of `value` apart, so that readers and the other
// writer arrive while it runs, queue, and are handed the semaphore by
// the releases.  A writer must be alone inside, a reader must never see
// the halves apart, and every round must be let through.
constexpr int kMixRounds = 3000;
constexpr int kMixTasks = 4;

struct rw_mix {
    int started;
    int readers_inside;
    int writers_inside;
    int wrong;
    unsigned long value[2];
};

rw_mix mix;

// All of them at once: one task alone would be through before the next is
// on its CPU.
void mix_start()
{
    __atomic_add_fetch(&mix.started, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&mix.started, __ATOMIC_SEQ_CST) < kMixTasks)
        schedule();
}

int mix_reader(void *)
{
    mix_start();
    for (int i = 0; i < kMixRounds; i++) {
        down_read(&s.rw);
        __atomic_add_fetch(&mix.readers_inside, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&mix.writers_inside, __ATOMIC_SEQ_CST) != 0 ||
            READ_ONCE(mix.value[0]) != READ_ONCE(mix.value[1]))
            __atomic_add_fetch(&mix.wrong, 1, __ATOMIC_SEQ_CST);
        __atomic_sub_fetch(&mix.readers_inside, 1, __ATOMIC_SEQ_CST);
        up_read(&s.rw);
    }
    return 0;
}

int mix_writer(void *)
{
    mix_start();
    for (int i = 0; i < kMixRounds; i++) {
        down_write(&s.rw);
        if (__atomic_add_fetch(&mix.writers_inside, 1, __ATOMIC_SEQ_CST) != 1 ||
            __atomic_load_n(&mix.readers_inside, __ATOMIC_SEQ_CST) != 0)
            __atomic_add_fetch(&mix.wrong, 1, __ATOMIC_SEQ_CST);
        WRITE_ONCE(mix.value[0], mix.value[0] + 1);
        for (int k = 0; k < 500; k++)
            arch_cpu_relax();
        WRITE_ONCE(mix.value[1], mix.value[1] + 1);
        __atomic_sub_fetch(&mix.writers_inside, 1, __ATOMIC_SEQ_CST);
        up_write(&s.rw);
    }
    return 0;
}

void readers_and_writers_on_every_cpu_exclude_each_other(ktest *t)
{
    reset();
    mix = rw_mix{};
    constexpr int kTasks = kMixTasks;
    task_struct *p[kTasks];
    unsigned int cpu = cpumask_first(cpu_online_mask);
    for (int i = 0; i < kTasks; i++) {
        p[i] = ktask_start(i % 2 ? mix_writer : mix_reader, nullptr, i % 2 ? "kt-rw-writer" : "kt-rw-reader");
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p[i], cpumask_of(cpu)), 0);
        cpu = cpumask_next(cpu, cpu_online_mask);
        if (cpu >= nr_cpu_ids)
            cpu = cpumask_first(cpu_online_mask);
    }
    for (int i = 0; i < kTasks; i++)
        ktask_wait_dead(p[i]);
    KT_EXPECT_EQ(t, mix.wrong, 0);
    KT_EXPECT_EQ(t, mix.value[0], (unsigned long)(kTasks / 2 * kMixRounds));
    KT_EXPECT_EQ(t, mix.value[1], (unsigned long)(kTasks / 2 * kMixRounds));
    KT_EXPECT_EQ(t, s.rw.count, 0);
    KT_EXPECT(t, list_empty(&s.rw.wait_list));
}

int wait_done(void *)
{
    complete(&s.started);
    wait_for_completion(&s.done);
    s.through = true;
    return 0;
}

void completion_lets_the_sleeper_through(ktest *t)
{
    reset();
    task_struct *p = ktask_start(wait_done, nullptr, "kt-completion");
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, p->state, TASK_UNINTERRUPTIBLE);
    KT_EXPECT(t, !list_empty(&s.done.wait.task_list));
    complete(&s.done);
    ktask_wait_dead(p);
    KT_EXPECT(t, s.through);
    KT_EXPECT_EQ(t, s.done.done, 0);
    KT_EXPECT(t, list_empty(&s.done.wait.task_list));
}

} // namespace

KTEST_SUITE(lock_tasks, KTEST_CASE(mutex_sleeper_gets_it_on_release), KTEST_CASE(mutex_sleeper_interrupted),
            KTEST_CASE(semaphore_hands_the_unit_over), KTEST_CASE(writer_behind_a_reader),
            KTEST_CASE(writer_on_another_cpu_queues_behind_a_reader),
            KTEST_CASE(readers_and_writers_on_every_cpu_exclude_each_other),
            KTEST_CASE(completion_lets_the_sleeper_through));
