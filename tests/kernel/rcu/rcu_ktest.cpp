// RCU grace periods in the running kernel: the waits return, callbacks run
// in queue order after a grace period, the grace-period numbers cross
// their 32-bit wrap, a preempted reader holds up only the preemptible
// flavour, kfree_call_rcu frees at the offset, and a flood of callbacks
// starts a grace period and lifts the batch limit.
#include <tovix/completion.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/rcutree.h>
#include <tovix/slab.h>
#include <tovix/timer.h>

#include "../../../kernel/rcu/tree.h"
#include "../../../mm/slab.h"
#include "../sched/ktask.h"

namespace {

void waits_return(ktest *t)
{
    // Each wait needs a real grace period or callback round: one that hung
    // would stop the run.
    unsigned long before = rcu_batches_completed_preempt();
    synchronize_rcu();
    KT_EXPECT(t, rcu_gp_ge((u32)rcu_batches_completed_preempt(), (u32)before + 1));
    synchronize_sched();
    synchronize_rcu_bh();
    synchronize_rcu_expedited();
    synchronize_sched_expedited();
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    // Two barriers in a row: the counter goes odd then even each time.
    KT_EXPECT_EQ(t, rcu_preempt_state.n_barrier_done & 1, 0);
}

// A pass of soft interrupts is a quiescent state for RCU-bh.  With bottom
// halves held off the tick reports none, so only the pass that the enable
// runs can set it.
void softirq_pass_reports_a_bh_quiescent_state(ktest *t)
{
    preempt_disable();
    local_bh_disable();
    this_cpu_write(rcu_bh_data.passed_quiesce, false);
    raise_softirq(TASKLET_SOFTIRQ);
    local_bh_enable();
    bool passed = this_cpu_read(rcu_bh_data.passed_quiesce);
    preempt_enable();
    KT_EXPECT(t, passed);
}

void gp_numbers_cross_the_wrap(ktest *t)
{
    u32 start = READ_ONCE(rcu_preempt_state.completed);
    bool wrapped = false;
    u32 prev = start;
    for (int i = 0; i < 300; i++) {
        synchronize_rcu();
        u32 now = READ_ONCE(rcu_preempt_state.completed);
        if (now < prev)
            wrapped = true;
        KT_EXPECT(t, rcu_gp_lt(prev, now));
        prev = now;
    }
    KT_EXPECT(t, (u32)(prev - start) >= 300);
    // Numbers start 300 short of the wrap, so a boot that has not yet run
    // 300 grace periods crosses it here.
    if (start >= (u32)-300)
        KT_EXPECT(t, wrapped);
    // Both numbers move under the root node's lock: read apart, a grace
    // period ending and another starting between the reads skews them.
    struct rcu_node *root = rcu_get_root(&rcu_preempt_state);
    unsigned long flags;
    raw_spin_lock_irqsave(&root->lock, flags);
    u32 gpnum = rcu_preempt_state.gpnum, completed = rcu_preempt_state.completed;
    raw_spin_unlock_irqrestore(&root->lock, flags);
    KT_EXPECT(t, rcu_gp_ge(gpnum, completed) && (u32)(gpnum - completed) <= 1);
}

struct ordered_cb {
    callback_head head;
    int id;
};
int order_seen[8];
int order_len;

void record_order(callback_head *h)
{
    order_seen[order_len++] = container_of(h, ordered_cb, head)->id;
}

void callbacks_run_in_queue_order(ktest *t)
{
    // The three flavours interleaved: each keeps its own order.
    static ordered_cb cbs[6];
    order_len = 0;
    void (*calls[])(callback_head *, rcu_callback_t) = {call_rcu, call_rcu_sched, call_rcu_bh};
    for (int i = 0; i < 6; i++) {
        cbs[i].id = i;
        calls[i % 3](&cbs[i].head, record_order);
    }
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    KT_EXPECT_EQ(t, order_len, 6);
    int last[3] = {-1, -1, -1};
    for (int i = 0; i < order_len; i++) {
        int id = order_seen[i];
        KT_EXPECT(t, id > last[id % 3]);
        last[id % 3] = id;
    }
}

struct reader_ctl {
    completion entered;
    completion release;
};

int preempted_reader(void *arg)
{
    reader_ctl *c = (reader_ctl *)arg;
    rcu_read_lock();
    complete(&c->entered);
    // Switches out inside the section: the task is listed on the node.
    wait_for_completion(&c->release);
    rcu_read_unlock();
    return 0;
}

bool cb_ran;
void set_cb_ran(callback_head *) { WRITE_ONCE(cb_ran, true); }

void preempted_reader_holds_the_grace_period(ktest *t)
{
    static reader_ctl c;
    init_completion(&c.entered);
    init_completion(&c.release);
    static callback_head h, hs;
    cb_ran = false;
    task_struct *r = ktask_start(preempted_reader, &c, "rcu_reader");
    wait_for_completion(&c.entered);
    call_rcu(&h, set_cb_ran);
    // Several sched grace periods pass; the preemptible one cannot end.
    for (int i = 0; i < 3; i++) {
        call_rcu_sched(&hs, [](callback_head *) {});
        rcu_barrier_sched();
    }
    KT_EXPECT(t, !READ_ONCE(cb_ran));
    KT_EXPECT(t, !list_empty(&rcu_preempt_state.node[0].blkd_tasks));
    complete(&c.release);
    ktask_wait_dead(r);
    rcu_barrier();
    KT_EXPECT(t, READ_ONCE(cb_ran));
    KT_EXPECT(t, list_empty(&rcu_preempt_state.node[0].blkd_tasks));
    KT_EXPECT(t, rcu_preempt_state.node[0].gp_tasks == nullptr);
}

void forcing_passes_run_on_time(ktest *t)
{
    // A preempted reader holds the grace period: nobody asks for a forcing
    // pass, so only the kthread's timed wait runs them, one every
    // jiffies_till_next_fqs.
    static reader_ctl c;
    static callback_head h;
    init_completion(&c.entered);
    init_completion(&c.release);
    task_struct *r = ktask_start(preempted_reader, &c, "rcu_reader");
    wait_for_completion(&c.entered);
    call_rcu(&h, [](callback_head *) {});
    // The grace-period kthread starts the period when it next runs, which
    // a loaded host can delay by many ticks: wait in ticks, not in passes
    // of schedule().
    for (int i = 0; i < 10 * HZ && !rcu_gp_in_progress(&rcu_preempt_state); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, rcu_gp_in_progress(&rcu_preempt_state));
    // Passes come on their own while the reader sleeps: a few within a
    // generous 10 s (how many per tick depends on when the host lets the
    // kthread's CPU run), and never more than one per wait, counted on the
    // ticks that really passed.
    unsigned long before = READ_ONCE(rcu_preempt_state.n_force_qs);
    unsigned long start = jiffies;
    constexpr unsigned long WANT = 3;
    while (READ_ONCE(rcu_preempt_state.n_force_qs) - before < WANT && time_before(jiffies, start + 10 * HZ))
        schedule_timeout_uninterruptible(1);
    unsigned long passes = READ_ONCE(rcu_preempt_state.n_force_qs) - before;
    unsigned long elapsed = jiffies - start;
    KT_EXPECT(t, passes >= WANT);
    KT_EXPECT(t, passes <= elapsed + 2);
    complete(&c.release);
    ktask_wait_dead(r);
    rcu_barrier();
}

void nested_sections_unlock_once(ktest *t)
{
    rcu_read_lock();
    rcu_read_lock();
    KT_EXPECT_EQ(t, current->rcu_read_lock_nesting, 2);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, current->rcu_read_lock_nesting, 1);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, current->rcu_read_lock_nesting, 0);
    KT_EXPECT_EQ(t, current->rcu_read_unlock_special, 0);
}

struct offset_obj {
    unsigned long pad[2];
    callback_head head; // 8 bytes in
};
static_assert(__builtin_offsetof(offset_obj, head) == 8);

void kfree_call_rcu_frees_at_the_offset(ktest *t)
{
    // A cache of its own: nothing else on this CPU takes the object
    // between its free and the check, as a shared size class could.
    struct kmem_cache *c = kmem_cache_create("ktest-rcu-offset", sizeof(offset_obj), 0, 0, nullptr);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    offset_obj *o = (offset_obj *)kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, o != nullptr);
    if (!o) {
        kmem_cache_destroy(c);
        return;
    }
    preempt_disable();
    long lazy_before = this_cpu_ptr(&rcu_preempt_data)->qlen_lazy;
    kfree_rcu(o, head);
    long lazy_queued = this_cpu_ptr(&rcu_preempt_data)->qlen_lazy;
    preempt_enable();
    KT_EXPECT_EQ(t, lazy_queued, lazy_before + 1);
    rcu_barrier();
    // The object itself went back to its cache: the next one is the same
    // record (a free at head's address would have corrupted the cache or
    // not given it back).
    void *again = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, again == (void *)o);
    kmem_cache_free(c, again);
    kmem_cache_destroy(c);
}

constexpr int FLOOD = 10001;
callback_head flood[FLOOD + 1];
int flood_ran;
void count_flood(callback_head *) { flood_ran++; }

void flood_starts_a_grace_period_and_lifts_the_limit(ktest *t)
{
    rcu_barrier();
    flood_ran = 0;
    // Soft interrupts off: neither this CPU's tick softirq nor the kthread
    // can start a grace period behind the test's back.  Other tasks and
    // CPUs queue callbacks of their own and may have one running still,
    // on one CPU too: wait for a moment without one (the wait is long only
    // on a busy host).
    local_bh_disable();
    for (int i = 0; i < 1000 && rcu_gp_in_progress(&rcu_preempt_state); i++) {
        local_bh_enable();
        msleep(10);
        local_bh_disable();
    }
    KT_EXPECT(t, !rcu_gp_in_progress(&rcu_preempt_state));
    for (int i = 0; i < FLOOD; i++)
        call_rcu(&flood[i], count_flood);
    bool requested = (READ_ONCE(rcu_preempt_state.gp_flags) & RCU_GP_FLAG_INIT) ||
                     rcu_gp_in_progress(&rcu_preempt_state);
    local_bh_enable();
    KT_EXPECT(t, requested);
    for (int i = 0; i < 100000 && !rcu_gp_in_progress(&rcu_preempt_state); i++)
        schedule();
    local_bh_disable();
    if (rcu_gp_in_progress(&rcu_preempt_state)) {
        call_rcu(&flood[FLOOD], count_flood);
        KT_EXPECT_EQ(t, this_cpu_ptr(&rcu_preempt_data)->blimit, RCU_BLIMIT_NONE);
    } else {
        call_rcu(&flood[FLOOD], count_flood);
        ktest_fail(t, __FILE__, __LINE__, "no grace period started for the flood");
    }
    local_bh_enable();
    rcu_barrier();
    KT_EXPECT_EQ(t, flood_ran, FLOOD + 1);
    preempt_disable();
    KT_EXPECT_EQ(t, this_cpu_ptr(&rcu_preempt_data)->blimit, blimit);
    preempt_enable();
}

void idle_system_goes_quiet(ktest *t)
{
    // Nothing queued on any flavour: no grace period may start while the
    // system sits idle for a second.  Earlier suites' free slabs go first:
    // the periodic slab reaper would hand back those of caches whose pages
    // are freed after a grace period (signal handlers, anon_vmas) later.
    mutex_lock(&slab_mutex);
    struct kmem_cache *c;
    list_for_each_entry(c, &slab_caches, list) kmem_cache_shrink(c);
    mutex_unlock(&slab_mutex);
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    struct rcu_state *states[] = {&rcu_preempt_state, &rcu_sched_state, &rcu_bh_state};
    u32 before[3];
    for (int i = 0; i < 3; i++)
        before[i] = READ_ONCE(states[i]->gpnum);
    msleep(1000);
    for (int i = 0; i < 3; i++) {
        u32 started = READ_ONCE(states[i]->gpnum) - before[i];
        if (started)
            ktest_fail(t, __FILE__, __LINE__, "%s started %u grace periods while idle", states[i]->name, started);
    }
}

void lazy_callbacks_wake_on_a_whole_second(ktest *t)
{
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    void *o = kmalloc(32, GFP_KERNEL_CTX);
    KT_EXPECT(t, o != nullptr);
    if (!o)
        return;
    struct lazy_obj {
        callback_head head;
    };
    // Soft interrupts off: the callback stays queued while it is asked about.
    local_bh_disable();
    preempt_disable();
    kfree_rcu((lazy_obj *)o, head);
    unsigned long dj = 0;
    int cpu = raw_smp_processor_id();
    // A tick between the answer and the reading of jiffies moves the base
    // by one: the wake-up is relative to the jiffies the answer saw.
    u32 before = (u32)jiffies;
    int ret = rcu_needs_cpu(cpu, &dj);
    u32 after = (u32)jiffies;
    preempt_enable();
    local_bh_enable();
    if (!ret) {
        // Only lazy callbacks: no sooner than the lazy delay, on the
        // whole second round_jiffies picks for this CPU.
        KT_EXPECT(t, dj >= (unsigned long)rcu_idle_lazy_gp_delay - HZ);
        KT_EXPECT(t, dj <= (unsigned long)rcu_idle_lazy_gp_delay + HZ);
        u32 wake = before + (u32)dj;
        if (wake != (u32)round_jiffies(wake))
            wake = after + (u32)dj;
        KT_EXPECT_EQ(t, wake, (u32)round_jiffies(wake));
    }
    rcu_barrier();
}

void stall_timeout_clamp(ktest *t)
{
    int saved = rcu_cpu_stall_timeout;
    struct {
        int param, jiffies, stored;
    } cases[] = {{1, 750, 3}, {3, 750, 3}, {21, 5250, 21}, {300, 75000, 300}, {1000, 75000, 300}};
    for (auto &c : cases) {
        rcu_cpu_stall_timeout = c.param;
        KT_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), c.jiffies);
        KT_EXPECT_EQ(t, rcu_cpu_stall_timeout, c.stored);
    }
    rcu_cpu_stall_timeout = saved;
}

} // namespace

KTEST_SUITE(rcu, KTEST_CASE(waits_return), KTEST_CASE(softirq_pass_reports_a_bh_quiescent_state),
            KTEST_CASE(gp_numbers_cross_the_wrap),
            KTEST_CASE(callbacks_run_in_queue_order), KTEST_CASE(preempted_reader_holds_the_grace_period),
            KTEST_CASE(forcing_passes_run_on_time),
            KTEST_CASE(nested_sections_unlock_once), KTEST_CASE(kfree_call_rcu_frees_at_the_offset),
            KTEST_CASE(flood_starts_a_grace_period_and_lifts_the_limit), KTEST_CASE(stall_timeout_clamp),
            KTEST_CASE(idle_system_goes_quiet), KTEST_CASE(lazy_callbacks_wake_on_a_whole_second));
