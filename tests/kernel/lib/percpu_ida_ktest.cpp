// The per-CPU tag allocator on a small pool (8 tags, caches of at most 4,
// batches of 2): an exhausted pool answers -ENOSPC at once; a CPU with an
// empty cache takes another CPU's tags; a full cache gives a batch back;
// a waiter is woken by a free on another CPU and gets that tag; a signal
// ends an interruptible wait with -512.
//
// Allocations and frees that must happen on a given CPU run there in a
// cross-CPU call (interrupts off, as the allocator's own sections are).
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/percpu_ida.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/smp.h>
#include <tovix/string.h>

#include "../capture.h"
#include "cpu_crew.h"

namespace {

using ktest_util::capture;
using lib_ktest::cpu_crew;
using lib_ktest::wait_for;

constexpr unsigned NR_TAGS = 8;
constexpr unsigned MAX_SIZE = 4;
constexpr unsigned BATCH = 2;

struct ida_op {
    struct percpu_ida *pool;
    int tag;
};

int alloc_on(struct percpu_ida *pool, unsigned cpu)
{
    ida_op op = {pool, -1000};
    smp_call_function_single(
        (int)cpu, [](void *p) {
            auto *op = static_cast<ida_op *>(p);
            op->tag = percpu_ida_alloc(op->pool, TASK_RUNNING);
        },
        &op, 1);
    return op.tag;
}

void free_on(struct percpu_ida *pool, unsigned cpu, int tag)
{
    ida_op op = {pool, tag};
    smp_call_function_single(
        (int)cpu, [](void *p) {
            auto *op = static_cast<ida_op *>(p);
            percpu_ida_free(op->pool, (unsigned)op->tag);
        },
        &op, 1);
}

// An online CPU other than `cpu`, or `cpu` itself on a one-CPU boot.
unsigned other_cpu(unsigned cpu)
{
    unsigned next = cpumask_next((int)cpu, cpu_online_mask);
    return next < nr_cpu_ids ? next : cpumask_first(cpu_online_mask);
}

unsigned total_free(struct percpu_ida *pool)
{
    unsigned n = percpu_ida_free_tags(pool, (int)nr_cpu_ids);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        n += percpu_ida_free_tags(pool, (int)cpu);
    return n;
}

struct seen_tags {
    unsigned mask;
    int visits;
    int stop_after;
};

int note_free_tag(unsigned tag, void *data)
{
    auto *s = static_cast<seen_tags *>(data);
    s->mask |= 1u << tag;
    return ++s->visits == s->stop_after ? 77 : 0;
}

class small_pool {
public:
    explicit small_pool(ktest *t) { KT_EXPECT_EQ(t, __percpu_ida_init(&pool, NR_TAGS, MAX_SIZE, BATCH), 0); }
    ~small_pool() { percpu_ida_destroy(&pool); }
    struct percpu_ida pool;
};

// Every tag once from one CPU, then -ENOSPC without waiting; all back on
// that CPU: its cache gives batches back as it fills.
void exhausted_pool_answers_enospc(ktest *t)
{
    small_pool sp(t);
    struct percpu_ida *pool = &sp.pool;
    const unsigned cpu = cpumask_first(cpu_online_mask);
    KT_EXPECT_EQ(t, total_free(pool), NR_TAGS);
    int tags[NR_TAGS];
    unsigned mask = 0;
    for (unsigned i = 0; i < NR_TAGS; i++) {
        tags[i] = alloc_on(pool, cpu);
        KT_EXPECT(t, tags[i] >= 0 && tags[i] < (int)NR_TAGS);
        if (tags[i] >= 0 && tags[i] < (int)NR_TAGS)
            mask |= 1u << tags[i];
    }
    KT_EXPECT_EQ(t, mask, (1u << NR_TAGS) - 1);
    KT_EXPECT_EQ(t, alloc_on(pool, cpu), -ENOSPC);
    KT_EXPECT_EQ(t, alloc_on(pool, other_cpu(cpu)), -ENOSPC);
    KT_EXPECT_EQ(t, percpu_ida_alloc(pool, TASK_RUNNING), -ENOSPC);
    KT_EXPECT_EQ(t, total_free(pool), 0u);

    // Each time the cache reaches 4 a batch of 2 goes to the global stack.
    for (unsigned i = 0; i < NR_TAGS; i++)
        free_on(pool, cpu, tags[i]);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(pool, (int)cpu), MAX_SIZE - BATCH);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(pool, (int)nr_cpu_ids), NR_TAGS - (MAX_SIZE - BATCH));

    // The walk sees every free tag once, and stops where the callback says.
    seen_tags all = {0, 0, 0};
    KT_EXPECT_EQ(t, percpu_ida_for_each_free(pool, note_free_tag, &all), 0);
    KT_EXPECT_EQ(t, all.mask, (1u << NR_TAGS) - 1);
    KT_EXPECT_EQ(t, all.visits, (int)NR_TAGS);
    seen_tags some = {0, 0, 3};
    KT_EXPECT_EQ(t, percpu_ida_for_each_free(pool, note_free_tag, &some), 77);
    KT_EXPECT_EQ(t, some.visits, 3);
}

void too_many_tags_are_refused(ktest *t)
{
    struct percpu_ida pool;
    capture cap;
    KT_EXPECT_EQ(t, __percpu_ida_init(&pool, (1UL << 31) + 1, MAX_SIZE, BATCH), -EINVAL);
    KT_EXPECT(t, strstr(cap.finish(), "percpu_ida_init(): nr_tags too large\n"));
}

// A CPU whose cache and the global stack are empty takes the tags another
// CPU holds in its cache, and that CPU is where the next steal starts.
void empty_cache_steals_from_another_cpu(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    small_pool sp(t);
    struct percpu_ida *pool = &sp.pool;
    const unsigned a = cpumask_first(cpu_online_mask);
    const unsigned b = other_cpu(a);
    // a takes a batch of 2 and keeps one in its cache.
    const int first = alloc_on(pool, a);
    KT_EXPECT(t, first >= 0);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(pool, (int)a), BATCH - 1);
    KT_EXPECT(t, cpumask_test_cpu(a, &pool->cpus_have_tags));
    // b empties the global stack, then a's cache.
    int got = 0;
    while (alloc_on(pool, b) >= 0)
        got++;
    KT_EXPECT_EQ(t, got, (int)NR_TAGS - 1);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(pool, (int)a), 0u);
    KT_EXPECT_EQ(t, pool->cpu_last_stolen, a);
    KT_EXPECT(t, !cpumask_test_cpu(a, &pool->cpus_have_tags));

    // A tag freed on a comes back to b through a's cache again.
    free_on(pool, a, first);
    KT_EXPECT(t, cpumask_test_cpu(a, &pool->cpus_have_tags));
    KT_EXPECT_EQ(t, alloc_on(pool, b), first);
    KT_EXPECT_EQ(t, alloc_on(pool, b), -ENOSPC);
}

// ---- waiting for a tag

struct waiter {
    struct percpu_ida *pool;
    int state;
    volatile int tag;
};

void caught(int) {}

int wait_for_tag(cpu_crew::member *m)
{
    auto *w = static_cast<waiter *>(m->crew->data());
    kernel_sigaction(SIGUSR1, caught);
    w->tag = percpu_ida_alloc(w->pool, w->state);
    flush_signals(current);
    return 0;
}

// Starts one waiter on the first online CPU and returns once it sleeps
// on the pool's queue.
bool start_waiter(ktest *t, cpu_crew &crew, waiter &w)
{
    KT_EXPECT_EQ(t, crew.start(1), 1);
    task_struct *task = crew.task(0);
    const bool asleep = wait_for([&] {
        return READ_ONCE(task->state) == w.state && waitqueue_active(&w.pool->wait);
    });
    KT_EXPECT(t, asleep);
    KT_EXPECT_EQ(t, w.tag, -1000);
    return asleep;
}

void exhaust(ktest *t, struct percpu_ida *pool, int *tags)
{
    for (unsigned i = 0; i < NR_TAGS; i++)
        tags[i] = alloc_on(pool, cpumask_first(cpu_online_mask));
    KT_EXPECT_EQ(t, total_free(pool), 0u);
}

// The waiter sleeps on an exhausted pool; a tag freed on another CPU wakes
// it, and it gets that very tag.
void waiter_is_woken_by_a_free(ktest *t)
{
    small_pool sp(t);
    int tags[NR_TAGS];
    exhaust(t, &sp.pool, tags);
    waiter w = {&sp.pool, (int)TASK_UNINTERRUPTIBLE, -1000};
    cpu_crew crew(wait_for_tag, &w);
    if (start_waiter(t, crew, w)) {
        free_on(&sp.pool, other_cpu(crew.cpu(0)), tags[5]);
        KT_EXPECT(t, wait_for([&] { return w.tag != -1000; }));
        KT_EXPECT_EQ(t, w.tag, tags[5]);
    }
    KT_EXPECT_EQ(t, crew.finish(), 0);
    KT_EXPECT(t, !waitqueue_active(&sp.pool.wait));
}

// An interruptible waiter gives up on a signal with -ERESTARTSYS.
void signal_ends_an_interruptible_wait(ktest *t)
{
    small_pool sp(t);
    int tags[NR_TAGS];
    exhaust(t, &sp.pool, tags);
    waiter w = {&sp.pool, (int)TASK_INTERRUPTIBLE, -1000};
    cpu_crew crew(wait_for_tag, &w);
    if (start_waiter(t, crew, w)) {
        send_sig(SIGUSR1, crew.task(0), 1);
        KT_EXPECT(t, wait_for([&] { return w.tag != -1000; }));
        KT_EXPECT_EQ(t, w.tag, -512);
    }
    KT_EXPECT_EQ(t, crew.finish(), 0);
    KT_EXPECT(t, !waitqueue_active(&sp.pool.wait));
    KT_EXPECT_EQ(t, total_free(&sp.pool), 0u);
}

} // namespace

KTEST_SUITE(percpu_ida, KTEST_CASE(exhausted_pool_answers_enospc), KTEST_CASE(too_many_tags_are_refused),
            KTEST_CASE(empty_cache_steals_from_another_cpu), KTEST_CASE(waiter_is_woken_by_a_free),
            KTEST_CASE(signal_ends_an_interruptible_wait));
