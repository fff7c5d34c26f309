// Sleepable RCU domains in the running kernel: a reader that sleeps holds
// up only its own domain, an idle domain's synchronous wait needs no work
// item, tearing a domain down under a reader warns and keeps its counters,
// callbacks run in rounds of ten, and an SRCU notifier chain's
// unregistration waits for a walker inside the block.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/srcu.h>
#include <tovix/timer.h>

#include "../sched/ktask.h"

namespace {

// Long enough for a grace period with no reader to end many times over.
constexpr unsigned int HOLD_MS = 100;

// A synchronous wait can return while the work item still owns the domain
// (it gives ownership back on its next run): a domain is torn down only
// once it is idle.
bool wait_idle(srcu_struct *sp)
{
    for (int i = 0; i < 100; i++) {
        if (!READ_ONCE(sp->running) && !delayed_work_pending(&sp->work))
            return true;
        msleep(4);
    }
    return false;
}

struct sleeping_reader {
    srcu_struct *sp;
    completion entered;
    completion release;
};

int reader_fn(void *arg)
{
    sleeping_reader *r = (sleeping_reader *)arg;
    int idx = srcu_read_lock(r->sp);
    complete(&r->entered);
    wait_for_completion(&r->release);
    srcu_read_unlock(r->sp, idx);
    return 0;
}

struct sync_ctl {
    srcu_struct *sp;
    bool returned;
};

int synchronizer_fn(void *arg)
{
    sync_ctl *s = (sync_ctl *)arg;
    synchronize_srcu(s->sp);
    WRITE_ONCE(s->returned, true);
    return 0;
}

void sleeping_reader_delays_only_its_domain(ktest *t)
{
    static srcu_struct a, b;
    KT_EXPECT_EQ(t, init_srcu_struct(&a), 0);
    KT_EXPECT_EQ(t, init_srcu_struct(&b), 0);
    static sleeping_reader r;
    r.sp = &a;
    init_completion(&r.entered);
    init_completion(&r.release);
    task_struct *rt = ktask_start(reader_fn, &r, "srcu_reader");
    wait_for_completion(&r.entered);

    // The other domain's waits end while the reader sleeps.
    synchronize_srcu(&b);
    synchronize_srcu_expedited(&b);

    static sync_ctl s;
    s = {&a, false};
    task_struct *st = ktask_start(synchronizer_fn, &s, "srcu_sync");
    msleep(HOLD_MS);
    KT_EXPECT(t, !READ_ONCE(s.returned));
    complete(&r.release);
    ktask_wait_dead(rt);
    ktask_wait_dead(st);
    KT_EXPECT(t, READ_ONCE(s.returned));
    KT_EXPECT(t, wait_idle(&a));
    KT_EXPECT(t, wait_idle(&b));
    cleanup_srcu_struct(&a);
    cleanup_srcu_struct(&b);
}

void idle_domain_synchronizes_without_work(ktest *t)
{
    static srcu_struct sp;
    KT_EXPECT_EQ(t, init_srcu_struct(&sp), 0);
    int idx = srcu_read_lock(&sp);
    srcu_read_unlock(&sp, idx);
    synchronize_srcu(&sp);
    // One flip, driven by the waiter itself: the domain is idle again and
    // its work item was never queued.
    KT_EXPECT_EQ(t, srcu_batches_completed(&sp), 1);
    KT_EXPECT(t, !READ_ONCE(sp.running));
    KT_EXPECT(t, !delayed_work_pending(&sp.work));
    KT_EXPECT(t, !timer_pending(&sp.work.timer));
    cleanup_srcu_struct(&sp);
    KT_EXPECT(t, sp.per_cpu_ref == nullptr);
}

void cleanup_with_a_reader_keeps_the_counters(ktest *t)
{
    static srcu_struct sp;
    KT_EXPECT_EQ(t, init_srcu_struct(&sp), 0);
    int idx = srcu_read_lock(&sp);
    // Warns, and frees nothing the reader still counts in.
    cleanup_srcu_struct(&sp);
    KT_EXPECT(t, sp.per_cpu_ref != nullptr);
    srcu_read_unlock(&sp, idx);
    cleanup_srcu_struct(&sp);
    KT_EXPECT(t, sp.per_cpu_ref == nullptr);
}

constexpr int MANY = 25;
struct timed_cb {
    callback_head head;
    int id;
};
int ran_order[MANY];
unsigned long ran_at[MANY];
int ran;

void record_run(callback_head *h)
{
    ran_order[ran] = container_of(h, timed_cb, head)->id;
    ran_at[ran] = jiffies;
    ran++;
}

void callbacks_run_in_rounds(ktest *t)
{
    static srcu_struct sp;
    static timed_cb cbs[MANY];
    KT_EXPECT_EQ(t, init_srcu_struct(&sp), 0);
    ran = 0;
    // All queued before the work item can run: otherwise a kworker that
    // preempts this task takes them a few at a time, each run within the
    // same jiffy.
    preempt_disable();
    for (int i = 0; i < MANY; i++) {
        cbs[i].id = i;
        call_srcu(&sp, &cbs[i].head, record_run);
    }
    preempt_enable();
    srcu_barrier(&sp);
    KT_EXPECT_EQ(t, ran, MANY);
    // In queue order; a work run invokes at most ten and the next runs at
    // least a jiffy later, so no jiffy sees more than ten.
    int rounds = 1, in_round = 1;
    for (int i = 0; i < ran; i++) {
        KT_EXPECT_EQ(t, ran_order[i], i);
        if (i == 0)
            continue;
        if (ran_at[i] == ran_at[i - 1]) {
            in_round++;
        } else {
            rounds++;
            in_round = 1;
        }
        KT_EXPECT(t, in_round <= 10);
    }
    KT_EXPECT(t, rounds >= (MANY + 9) / 10);
    // The domain goes idle once its batches are empty.
    KT_EXPECT(t, wait_idle(&sp));
    cleanup_srcu_struct(&sp);
}

struct chain_ctl {
    srcu_notifier_head nh;
    notifier_block nb;
    completion entered;
    completion release;
    bool unregistered;
};
chain_ctl chain;

int slow_block(notifier_block *, unsigned long, void *)
{
    complete(&chain.entered);
    wait_for_completion(&chain.release);
    return NOTIFY_OK;
}

int walker_result;
int walker_fn(void *)
{
    WRITE_ONCE(walker_result, srcu_notifier_call_chain(&chain.nh, 0, nullptr));
    return 0;
}

int unregister_fn(void *)
{
    int ret = srcu_notifier_chain_unregister(&chain.nh, &chain.nb);
    WRITE_ONCE(chain.unregistered, true);
    return ret;
}

void chain_unregister_waits_for_walker(ktest *t)
{
    srcu_init_notifier_head(&chain.nh);
    chain.nb = {slow_block, nullptr, 0};
    init_completion(&chain.entered);
    init_completion(&chain.release);
    chain.unregistered = false;
    KT_EXPECT_EQ(t, srcu_notifier_chain_register(&chain.nh, &chain.nb), 0);
    task_struct *w = ktask_start(walker_fn, nullptr, "srcu_walker");
    wait_for_completion(&chain.entered);
    task_struct *u = ktask_start(unregister_fn, nullptr, "srcu_unreg");
    msleep(HOLD_MS);
    // Unlinked, but still waiting for the walker inside the block.
    KT_EXPECT(t, chain.nh.head == nullptr);
    KT_EXPECT(t, !READ_ONCE(chain.unregistered));
    complete(&chain.release);
    ktask_wait_dead(w);
    ktask_wait_dead(u);
    KT_EXPECT(t, READ_ONCE(chain.unregistered));
    KT_EXPECT_EQ(t, READ_ONCE(walker_result), NOTIFY_OK);
    // Not on the chain any more: -ENOENT, after a grace period all the same.
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&chain.nh, &chain.nb), -ENOENT);
    KT_EXPECT(t, wait_idle(&chain.nh.srcu));
    cleanup_srcu_struct(&chain.nh.srcu);
}

} // namespace

KTEST_SUITE(srcu, KTEST_CASE(sleeping_reader_delays_only_its_domain),
            KTEST_CASE(idle_domain_synchronizes_without_work),
            KTEST_CASE(cleanup_with_a_reader_keeps_the_counters), KTEST_CASE(callbacks_run_in_rounds),
            KTEST_CASE(chain_unregister_waits_for_walker));
