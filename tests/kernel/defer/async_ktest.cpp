// Asynchronous calls: cookies and what each wait waits for.  Waits that a
// fault would turn into hangs run in test tasks, watched for a bounded
// number of ticks, so that a wrong wait is a failure; entries held back
// are always let go before a case ends.
#include <tovix/async.h>
#include <tovix/completion.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/timer.h>

#include "../sched/ktask.h"

namespace {

// ---- Cookies only grow, one per call, and each function gets its own.

struct seen {
    async_cookie_t cookie[4];
    bool is_async[4];
    int runs;
};

void record(void *data, async_cookie_t cookie)
{
    auto *s = (seen *)data;
    int i = __atomic_fetch_add(&s->runs, 1, __ATOMIC_SEQ_CST);
    if (i < 4) {
        s->cookie[i] = cookie;
        s->is_async[i] = current_is_async();
    }
}

ASYNC_DOMAIN_EXCLUSIVE(order_domain);

void cookie_order(ktest *t)
{
    seen s[4] = {};
    async_cookie_t c[4];
    for (int i = 0; i < 4; i++)
        c[i] = async_schedule_domain(record, &s[i], &order_domain);
    async_synchronize_full_domain(&order_domain);
    for (int i = 0; i < 4; i++) {
        if (i)
            KT_EXPECT_EQ(t, c[i], c[i - 1] + 1);
        KT_EXPECT_EQ(t, s[i].runs, 1);
        KT_EXPECT_EQ(t, s[i].cookie[0], c[i]);
        KT_EXPECT(t, s[i].is_async[0]);
    }
    KT_EXPECT(t, c[0] >= 1);
    KT_EXPECT(t, !current_is_async());
}

// ---- Entries held in their function until the case lets them go.

struct held {
    struct completion running;
    struct completion release;
    bool done;
};

void held_fn(void *data, async_cookie_t)
{
    auto *h = (held *)data;
    complete(&h->running);
    wait_for_completion(&h->release);
    __atomic_store_n(&h->done, true, __ATOMIC_SEQ_CST);
}

void init_held(held *h)
{
    init_completion(&h->running);
    init_completion(&h->release);
    h->done = false;
}

// A test task that runs one wait and then says so.
struct waiter {
    void (*wait)(waiter *);
    async_cookie_t cookie;
    struct async_domain *domain;
    bool returned;
};

int waiter_body(void *arg)
{
    auto *w = (waiter *)arg;
    w->wait(w);
    __atomic_store_n(&w->returned, true, __ATOMIC_SEQ_CST);
    return 0;
}

bool returned_within(waiter *w, unsigned long ticks)
{
    unsigned long end = jiffies + ticks;
    while (!__atomic_load_n(&w->returned, __ATOMIC_SEQ_CST) && time_before(jiffies, end))
        msleep(1);
    return __atomic_load_n(&w->returned, __ATOMIC_SEQ_CST);
}

void sync_cookie(waiter *w) { async_synchronize_cookie(w->cookie); }
void sync_full(waiter *) { async_synchronize_full(); }
void sync_domain(waiter *w) { async_synchronize_full_domain(w->domain); }

// Waiting for cookie c waits for the entries below c only: not for a later
// one still running, but for every earlier one.
void synchronize_cookie_waits_below_it(ktest *t)
{
    seen quick = {};
    held h;
    init_held(&h);
    async_cookie_t a = async_schedule(record, &quick);
    async_cookie_t b = async_schedule(held_fn, &h);
    wait_for_completion(&h.running);

    waiter below_b = {sync_cookie, b, nullptr, false};
    task_struct *tb = ktask_start(waiter_body, &below_b, "async-wait-b");
    KT_EXPECT(t, returned_within(&below_b, HZ));
    KT_EXPECT_EQ(t, quick.runs, 1);
    KT_EXPECT_EQ(t, quick.cookie[0], a);

    waiter past_b = {sync_cookie, b + 1, nullptr, false};
    task_struct *tp = ktask_start(waiter_body, &past_b, "async-wait-b1");
    KT_EXPECT(t, !returned_within(&past_b, HZ / 10));
    complete(&h.release);
    KT_EXPECT(t, returned_within(&past_b, HZ));
    KT_EXPECT(t, h.done);
    ktask_wait_dead(tb);
    ktask_wait_dead(tp);
}

// ---- Above 32768 outstanding entries a call runs in its caller.

struct flood {
    task_struct *caller;
    int in_caller;
    int elsewhere;
    int release;
};

// An entry run elsewhere stays outstanding until the caller lets it go:
// on several CPUs a kworker of another CPU would otherwise finish entries
// while the caller still calls.
void count_where(void *data, async_cookie_t)
{
    auto *f = (flood *)data;
    if (current == f->caller) {
        __atomic_fetch_add(&f->in_caller, 1, __ATOMIC_SEQ_CST);
        return;
    }
    while (!__atomic_load_n(&f->release, __ATOMIC_SEQ_CST))
        schedule_timeout_uninterruptible(1);
    __atomic_fetch_add(&f->elsewhere, 1, __ATOMIC_SEQ_CST);
}

ASYNC_DOMAIN_EXCLUSIVE(flood_domain);

// With interrupts off no kworker of this CPU can take an entry off, and
// those of other CPUs hold theirs: 32769 calls leave 32769 outstanding;
// the next one runs at once, in the caller, with the next cookie.
void outstanding_limit_runs_synchronously(ktest *t)
{
    flood f = {current, 0, 0, 0};
    async_cookie_t first = 0, last = 0, sync = 0;
    int in_caller_at_limit = 0, in_caller_after = 0;
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < 32769; i++) {
        last = async_schedule_domain(count_where, &f, &flood_domain);
        if (!i)
            first = last;
    }
    in_caller_at_limit = f.in_caller;
    sync = async_schedule_domain(count_where, &f, &flood_domain);
    in_caller_after = f.in_caller;
    local_irq_restore(flags);
    __atomic_store_n(&f.release, 1, __ATOMIC_SEQ_CST);
    async_synchronize_full_domain(&flood_domain);

    KT_EXPECT_EQ(t, last - first, 32768);
    KT_EXPECT_EQ(t, in_caller_at_limit, 0);
    KT_EXPECT_EQ(t, in_caller_after, 1);
    KT_EXPECT_EQ(t, sync, last + 1);
    KT_EXPECT_EQ(t, f.elsewhere, 32769);
    KT_EXPECT_EQ(t, f.in_caller, 1);
}

// ---- The full wait covers registered domains only.

ASYNC_DOMAIN(private_domain);

void unregistered_domain_is_not_waited_for(ktest *t)
{
    // Registered: the full wait waits for its entry.
    held h;
    init_held(&h);
    async_schedule_domain(held_fn, &h, &private_domain);
    wait_for_completion(&h.running);
    waiter full = {sync_full, 0, nullptr, false};
    task_struct *tf = ktask_start(waiter_body, &full, "async-full");
    KT_EXPECT(t, !returned_within(&full, HZ / 10));
    complete(&h.release);
    KT_EXPECT(t, returned_within(&full, HZ));
    ktask_wait_dead(tf);
    async_synchronize_full_domain(&private_domain);

    // Unregistered: the full wait passes it, its own wait does not.
    async_unregister_domain(&private_domain);
    init_held(&h);
    async_schedule_domain(held_fn, &h, &private_domain);
    wait_for_completion(&h.running);
    waiter full2 = {sync_full, 0, nullptr, false};
    waiter own = {sync_domain, 0, &private_domain, false};
    task_struct *tf2 = ktask_start(waiter_body, &full2, "async-full2");
    task_struct *to = ktask_start(waiter_body, &own, "async-own");
    KT_EXPECT(t, returned_within(&full2, HZ));
    KT_EXPECT(t, !returned_within(&own, HZ / 10));
    KT_EXPECT(t, !h.done);
    complete(&h.release);
    KT_EXPECT(t, returned_within(&own, HZ));
    ktask_wait_dead(tf2);
    ktask_wait_dead(to);
}

} // namespace

KTEST_SUITE(async, KTEST_CASE(cookie_order), KTEST_CASE(synchronize_cookie_waits_below_it),
            KTEST_CASE(outstanding_limit_runs_synchronously), KTEST_CASE(unregistered_domain_is_not_waited_for));
