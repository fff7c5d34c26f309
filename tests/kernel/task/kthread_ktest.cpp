// Kernel threads: creation through kthreadd, stop, park/unpark and
// binding, a creator killed while it waits, and the single-thread
// workers.  Every case stops what it made and checks that the task, PID
// and per-user process counts come back to where they were.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/signal.h>
#include <tovix/preempt.h>

#include "kthread_helpers.h"

using namespace kthread_test;

namespace {

constexpr int kMany = 200;

struct many_state {
    atomic_t started;
    struct completion all_started;
};
many_state many;
task_struct *many_tasks[kMany];

int many_fn(void *arg)
{
    if (atomic_add_return(1, &many.started) == kMany)
        complete(&many.all_started);
    return wait_for_stop((int)(long)arg);
}

// Each thread is kthreadd's child with its own PID and a name from the
// format; stopping returns the function's value; all of them are gone
// afterwards, with nothing left counted.
void many_threads_come_and_go(ktest *t)
{
    task_counts base = task_counts::now();
    atomic_set(&many.started, 0);
    init_completion(&many.all_started);

    int made = 0;
    for (; made < kMany; made++) {
        task_struct *k = kthread_run(many_fn, (void *)(long)made, "ktest-many-%d", made);
        if (IS_ERR(k)) {
            KT_EXPECT_EQ(t, PTR_ERR(k), 0);
            break;
        }
        many_tasks[made] = k;
    }
    if (made == kMany) {
        wait_for_completion(&many.all_started);
        task_counts during = task_counts::now();
        KT_EXPECT_EQ(t, during.threads, base.threads + kMany);
        KT_EXPECT_EQ(t, during.pids_free, base.pids_free - kMany);
        KT_EXPECT_EQ(t, during.processes, base.processes + kMany);
        KT_EXPECT_STREQ(t, many_tasks[kMany - 1]->comm, "ktest-many-199");
    }

    int not_kthreadd_child = 0, same_pid = 0, wrong_result = 0;
    for (int i = 0; i < made; i++) {
        if (many_tasks[i]->real_parent != kthreadd_task)
            not_kthreadd_child++;
        if (i && many_tasks[i]->pid == many_tasks[i - 1]->pid)
            same_pid++;
        if (!(many_tasks[i]->flags & PF_KTHREAD))
            not_kthreadd_child++;
    }
    for (int i = 0; i < made; i++) {
        if (kthread_stop(many_tasks[i]) != i)
            wrong_result++;
    }
    KT_EXPECT_EQ(t, not_kthreadd_child, 0);
    KT_EXPECT_EQ(t, same_pid, 0);
    KT_EXPECT_EQ(t, wrong_result, 0);
    expect_counts_back(t, base);
}

int must_not_run(void *arg)
{
    *static_cast<bool *>(arg) = true;
    return 0;
}

// A thread stopped before anyone woke it never runs its function and
// reports -EINTR.
void stop_before_first_wake(ktest *t)
{
    task_counts base = task_counts::now();
    bool ran = false;
    task_struct *k = kthread_create(must_not_run, &ran, "ktest-never");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
    KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
    expect_counts_back(t, base);
    KT_EXPECT(t, !ran);
}

struct creator_state {
    bool target_ran;
    task_struct *result;
    struct completion finished;
};

int creator_fn(void *arg)
{
    auto *s = static_cast<creator_state *>(arg);
    // kthreadd, woken by the request, must not answer it before the wait
    // sees the signal: no preemption until then.  The wait cannot sleep
    // with the signal pending, so nothing here does.
    preempt_disable();
    s->result = kthread_create(must_not_run, &s->target_ran, "ktest-orphan");
    preempt_enable();
    complete(&s->finished);
    // Uninterruptibly: the pending SIGKILL would end any other sleep.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// A creator with a fatal signal gives its request up: -EINTR for it, and
// the thread kthreadd still forks for the request exits without running
// the function.
void killed_creator_gives_up(ktest *t)
{
    task_counts base = task_counts::now();
    creator_state s = {};
    init_completion(&s.finished);
    task_struct *creator = kthread_create(creator_fn, &s, "ktest-creator");
    KT_EXPECT(t, !IS_ERR(creator));
    if (IS_ERR(creator))
        return;
    // The creator's disabled preemption holds kthreadd back only on the
    // same CPU: with others online both share one for the request.
    unsigned int cpu = raw_smp_processor_id();
    struct cpumask one, saved;
    cpumask_clear(&one);
    cpumask_set_cpu(cpu, &one);
    cpumask_copy(&saved, &kthreadd_task->cpus_allowed);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(kthreadd_task, &one), 0);
    kthread_bind(creator, cpu);
    force_sig(SIGKILL, creator);
    wake_up_process(creator);
    wait_for_completion(&s.finished);
    set_cpus_allowed_ptr(kthreadd_task, &saved);
    KT_EXPECT_EQ(t, PTR_ERR(s.result), -EINTR);
    if (!IS_ERR(s.result))
        kthread_stop(s.result);
    KT_EXPECT_EQ(t, kthread_stop(creator), 0);
    // The orphan is the last to go.
    expect_counts_back(t, base);
    KT_EXPECT(t, !s.target_ran);
}

struct park_state {
    int runs, parks, unparks;
    struct completion ran;
};

int park_fn(void *arg)
{
    auto *s = static_cast<park_state *>(arg);
    for (;;) {
        if (kthread_should_stop())
            return 7;
        if (kthread_should_park()) {
            s->parks++;
            kthread_parkme();
            s->unparks++;
            continue;
        }
        s->runs++;
        complete(&s->ran);
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop() && !kthread_should_park())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

bool bound_to(task_struct *k, unsigned int cpu)
{
    return cpumask_weight(&k->cpus_allowed) == 1 && cpumask_test_cpu(cpu, &k->cpus_allowed) &&
           (k->flags & PF_NO_SETAFFINITY);
}

// A per-CPU thread starts parked and is bound to its CPU when unparked;
// parking a parked thread does nothing; a stop from the parked state ends it.
void per_cpu_thread_parks_and_unparks(ktest *t)
{
    task_counts base = task_counts::now();
    park_state s = {};
    init_completion(&s.ran);
    task_struct *k = kthread_create_on_cpu(park_fn, &s, 0, "ktest-park/%u");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT_STREQ(t, k->comm, "ktest-park/0");
    KT_EXPECT_EQ(t, k->state, TASK_PARKED);
    KT_EXPECT_EQ(t, s.runs, 0);

    kthread_unpark(k);
    wait_for_completion(&s.ran);
    KT_EXPECT(t, bound_to(k, 0));
    KT_EXPECT_EQ(t, s.runs, 1);

    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, k->state, TASK_PARKED);
    KT_EXPECT_EQ(t, s.parks, 1);
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, s.parks, 1);

    reinit_completion(&s.ran);
    kthread_unpark(k);
    wait_for_completion(&s.ran);
    KT_EXPECT_EQ(t, s.unparks, 1);
    KT_EXPECT_EQ(t, s.runs, 2);

    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, kthread_stop(k), 7);
    KT_EXPECT_EQ(t, s.parks, 2);
    expect_counts_back(t, base);
}

struct bind_state {
    int cpu;
    struct completion ran;
};

int bind_fn(void *arg)
{
    auto *s = static_cast<bind_state *>(arg);
    s->cpu = raw_smp_processor_id();
    complete(&s->ran);
    return wait_for_stop(0);
}

// kthread_bind before the first wake pins the thread and forbids moving it.
void bind_before_wake(ktest *t)
{
    task_counts base = task_counts::now();
    bind_state s = {-1, {}};
    init_completion(&s.ran);
    task_struct *k = kthread_create(bind_fn, &s, "ktest-bind");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT(t, !(k->flags & PF_NO_SETAFFINITY));
    kthread_bind(k, 0);
    KT_EXPECT(t, bound_to(k, 0));
    wake_up_process(k);
    wait_for_completion(&s.ran);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    KT_EXPECT_EQ(t, s.cpu, 0);
    expect_counts_back(t, base);
}

struct worker_record {
    char order[8];
    int len;
    task_struct *ran_in;
};
worker_record wrec;

struct test_work {
    struct kthread_work work;
    char tag;
};

void note_work(struct kthread_work *work)
{
    auto *w = container_of(work, struct test_work, work);
    if (wrec.len < (int)sizeof(wrec.order) - 1)
        wrec.order[wrec.len++] = w->tag;
    wrec.ran_in = current;
}

// Works run in their worker, in queueing order; a work already queued is
// not queued twice; flushing waits for everything queued before it; the
// worker forgets its task when stopped.
void worker_runs_works_in_order(ktest *t)
{
    task_counts base = task_counts::now();
    wrec = worker_record{};
    struct kthread_worker worker;
    init_kthread_worker(&worker);
    test_work a, b, c;
    init_kthread_work(&a.work, note_work);
    init_kthread_work(&b.work, note_work);
    init_kthread_work(&c.work, note_work);
    a.tag = 'a';
    b.tag = 'b';
    c.tag = 'c';

    // Queued before the worker runs: they wait for it.
    KT_EXPECT(t, queue_kthread_work(&worker, &a.work));
    KT_EXPECT(t, !queue_kthread_work(&worker, &a.work));
    KT_EXPECT(t, queue_kthread_work(&worker, &b.work));
    task_struct *k = kthread_run(kthread_worker_fn, &worker, "ktest-worker");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT(t, queue_kthread_work(&worker, &c.work));
    flush_kthread_worker(&worker);
    KT_EXPECT_STREQ(t, wrec.order, "abc");
    KT_EXPECT(t, wrec.ran_in == k);

    // Requeued after it ran; flushing one work waits for it alone.
    KT_EXPECT(t, queue_kthread_work(&worker, &b.work));
    flush_kthread_work(&b.work);
    KT_EXPECT_STREQ(t, wrec.order, "abcb");
    // A work that is neither queued nor running: nothing to wait for.
    flush_kthread_work(&b.work);

    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    KT_EXPECT(t, worker.task == nullptr);
    expect_counts_back(t, base);
}

// kthreadd itself: PID 2, named, ignoring signals (its children are
// reaped as they exit).
void kthreadd_is_pid_2(ktest *t)
{
    KT_EXPECT(t, kthreadd_task != nullptr);
    if (!kthreadd_task)
        return;
    KT_EXPECT_EQ(t, kthreadd_task->pid, 2);
    KT_EXPECT_STREQ(t, kthreadd_task->comm, "kthreadd");
    KT_EXPECT(t, kthreadd_task->sighand->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN);
}

} // namespace

KTEST_SUITE(kthread, KTEST_CASE(kthreadd_is_pid_2), KTEST_CASE(many_threads_come_and_go),
            KTEST_CASE(stop_before_first_wake), KTEST_CASE(killed_creator_gives_up),
            KTEST_CASE(per_cpu_thread_parks_and_unparks), KTEST_CASE(bind_before_wake),
            KTEST_CASE(worker_runs_works_in_order));
