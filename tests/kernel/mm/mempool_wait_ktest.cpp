// A caller that may sleep waits on an empty memory pool until a free
// wakes it, or until its time-out lets it try the allocator again; one
// that may not gets null at once.
#include <initializer_list>

#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mempool.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/timer.h>
#include <tovix/wait.h>

#include "../sched/ktask.h"

namespace {

// Start-up has widened the allocation mask by the time the suites run: a
// sleeping allocation may wait for a pool's reserve.
void expect_sleeping_allowed(ktest *t) { KT_EXPECT_EQ(t, gfp_allowed_mask, GFP_BITS_MASK); }

// An element allocator the case opens and closes; it counts its calls.
struct gate {
    bool closed;
    int calls;
};

void *gated_alloc(gfp_t gfp, void *data)
{
    auto *g = static_cast<gate *>(data);
    __atomic_add_fetch(&g->calls, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g->closed, __ATOMIC_SEQ_CST))
        return nullptr;
    return kmalloc(64, gfp);
}

void gated_free(void *element, void *) { kfree(element); }

// A pool of two with both reserve elements taken and the allocator closed.
struct drained_pool {
    gate g = {false, 0};
    mempool_t *pool = nullptr;
    void *taken[2] = {};

    bool set_up(ktest *t)
    {
        pool = mempool_create(2, gated_alloc, gated_free, &g);
        KT_EXPECT(t, pool != nullptr);
        if (!pool)
            return false;
        g.closed = true;
        for (void *&e : taken)
            e = mempool_alloc(pool, GFP_KERNEL_CTX);
        KT_EXPECT(t, taken[0] && taken[1]);
        KT_EXPECT_EQ(t, pool->curr_nr, 0);
        return taken[0] && taken[1];
    }
    void tear_down()
    {
        if (pool) {
            for (void *e : taken)
                mempool_free(e, pool);
            mempool_destroy(pool);
        }
        // The waiter's task record and stack go back only after a grace
        // period: later suites count free pages.
        rcu_barrier();
    }
};

struct waiter {
    mempool_t *pool;
    void *got;
    unsigned long returned_at;
};

int sleeping_alloc(void *data)
{
    auto *w = static_cast<waiter *>(data);
    w->got = mempool_alloc(w->pool, GFP_KERNEL_CTX);
    w->returned_at = jiffies;
    return 0;
}

// The task sleeps uninterruptibly on the pool's queue (a second at most).
bool asleep_on_pool(task_struct *task, mempool_t *pool)
{
    unsigned long start = jiffies;
    while (!(READ_ONCE(task->state) == TASK_UNINTERRUPTIBLE && waitqueue_active(&pool->wait))) {
        if (time_after(jiffies, start + HZ))
            return false;
        msleep(1);
    }
    return true;
}

void empty_pool_waits_for_a_free(ktest *t)
{
    expect_sleeping_allowed(t);
    drained_pool d;
    if (!d.set_up(t)) {
        d.tear_down();
        return;
    }
    // Non-sleeping callers never wait, empty reserve or not.
    for (gfp_t gfp : {GFP_ATOMIC_CTX, GFP_NOWAIT_CTX}) {
        unsigned long start = jiffies;
        KT_EXPECT(t, mempool_alloc(d.pool, gfp) == nullptr);
        KT_EXPECT(t, jiffies - start < 2);
    }

    waiter w = {d.pool, nullptr, 0};
    task_struct *task = ktask_start(sleeping_alloc, &w, "pool_waiter");
    KT_EXPECT(t, asleep_on_pool(task, d.pool));
    int calls = __atomic_load_n(&d.g.calls, __ATOMIC_SEQ_CST);
    msleep(50);
    // Still waiting, and asleep rather than asking the allocator again.
    KT_EXPECT(t, READ_ONCE(w.got) == nullptr);
    KT_EXPECT_EQ(t, __atomic_load_n(&d.g.calls, __ATOMIC_SEQ_CST), calls);

    // The free refills the reserve and wakes the waiter, which takes that
    // very element, well before its time-out would have let it retry.
    void *element = d.taken[0];
    d.taken[0] = nullptr;
    unsigned long freed_at = jiffies;
    mempool_free(element, d.pool);
    ktask_wait_dead(task);
    KT_EXPECT(t, w.got == element);
    if (w.returned_at - freed_at >= HZ)
        ktest_fail(t, __FILE__, __LINE__, "the waiter returned %lu ticks after the free", w.returned_at - freed_at);
    KT_EXPECT_EQ(t, d.pool->curr_nr, 0);
    d.taken[0] = w.got;
    d.tear_down();
}

// No free comes, but the allocator recovers: the sleeper's time-out lets it
// try again on its own.
void the_wait_is_timed(ktest *t)
{
    expect_sleeping_allowed(t);
    drained_pool d;
    if (!d.set_up(t)) {
        d.tear_down();
        return;
    }
    waiter w = {d.pool, nullptr, 0};
    task_struct *task = ktask_start(sleeping_alloc, &w, "pool_waiter");
    KT_EXPECT(t, asleep_on_pool(task, d.pool));
    unsigned long opened_at = jiffies;
    __atomic_store_n(&d.g.closed, false, __ATOMIC_SEQ_CST);
    ktask_wait_dead(task);
    KT_EXPECT(t, w.got != nullptr);
    // Five seconds of sleep at most, plus room for a busy emulator.
    if (w.returned_at - opened_at > 5 * HZ + HZ / 2)
        ktest_fail(t, __FILE__, __LINE__, "the waiter returned %lu ticks after the allocator opened",
                   w.returned_at - opened_at);
    KT_EXPECT_EQ(t, d.pool->curr_nr, 0);
    mempool_free(w.got, d.pool); // refills the reserve
    KT_EXPECT_EQ(t, d.pool->curr_nr, 1);
    d.tear_down();
}

} // namespace

KTEST_SUITE(mempool_wait, KTEST_CASE(empty_pool_waits_for_a_free), KTEST_CASE(the_wait_is_timed));
