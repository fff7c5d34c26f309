// Workqueues: where items run (kworkers of the right pool, from interrupt
// context too), concurrency management (a blocking worker hands over to an
// idle one, a running one wakes nobody), non-reentrance, max_active,
// cancelling and flushing (never-queued items, more flushers than flush
// colours, drain), the max_active clamp, unbound attribute sharing and the
// ordered rules, freezing, the idle rule and idle timer, the conveniences
// and a rescuer's life.  The test machine has one CPU: everything
// here runs in CPU 0's pools.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "../sched/ktask.h"

namespace {

inline void let_others_run() { schedule(); }

// Polls with the caller runnable until cond holds, for up to 30 s.  A
// count of yields is no time limit: what a case waits for may need another
// CPU (kthreadd making a worker), which a busy host can hold back for
// longer than any number of yields here takes.
template <typename F> bool wait_until(F cond)
{
    const unsigned long give_up = jiffies + 30 * HZ;
    while (!cond()) {
        if (time_after(jiffies, give_up))
            return cond();
        let_others_run();
    }
    return true;
}

template <typename F> void in_hardirq(F body)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    body();
    irq_exit();
    local_irq_restore(flags);
}

// A work item that records where and how it ran.
struct probe {
    struct work_struct work;
    struct completion done;
    task_struct *task;
    char comm[16];
    bool in_irq;
    int runs;
};

void probe_fn(struct work_struct *work)
{
    probe *p = container_of(work, probe, work);
    p->task = current;
    memcpy(p->comm, current->comm, sizeof(p->comm));
    p->in_irq = in_interrupt();
    p->runs++;
    complete(&p->done);
}

void probe_init(probe *p)
{
    *p = probe{};
    INIT_WORK(&p->work, probe_fn);
    init_completion(&p->done);
}

unsigned long data_word(struct work_struct *w) { return (unsigned long)atomic_long_read(&w->data); }

// Queued from a hard interrupt, an item runs once, in process context, in
// a kworker of CPU 0's pool of the workqueue's priority; a second queueing
// while pending is refused.  Afterwards the data word remembers the pool.
void schedule_work_from_irq_runs_in_kworker(ktest *t)
{
    struct row {
        struct workqueue_struct *wq;
        bool highpri;
    } rows[] = {{system_wq, false}, {system_highpri_wq, true}};

    for (auto &r : rows) {
        probe p;
        probe_init(&p);
        bool first = false, second = true;
        in_hardirq([&] {
            first = queue_work(r.wq, &p.work);
            second = queue_work(r.wq, &p.work);
        });
        KT_EXPECT(t, first);
        KT_EXPECT(t, !second);
        wait_for_completion(&p.done);
        flush_work(&p.work);

        KT_EXPECT_EQ(t, p.runs, 1);
        KT_EXPECT(t, !p.in_irq);
        KT_EXPECT(t, strncmp(p.comm, "kworker/0:", 10) == 0);
        bool has_h = p.comm[strlen(p.comm) - 1] == 'H';
        KT_EXPECT_EQ(t, has_h, r.highpri);
        KT_EXPECT(t, p.task->flags & PF_WQ_WORKER);
        KT_EXPECT_EQ(t, work_busy(&p.work), 0);
        KT_EXPECT_EQ(t, data_word(&p.work), (unsigned long)wq_cpu_pool(0, r.highpri)->id << WORK_OFFQ_POOL_SHIFT);
    }
}

// An item that was never queued has no pool: nothing to wait for or take.
void never_queued_item_is_not_waited_for(ktest *t)
{
    probe p;
    probe_init(&p);
    KT_EXPECT_EQ(t, data_word(&p.work), 0xffffffe0UL);
    KT_EXPECT(t, !flush_work(&p.work));
    KT_EXPECT(t, !cancel_work_sync(&p.work));
    KT_EXPECT_EQ(t, work_busy(&p.work), 0);
    KT_EXPECT_EQ(t, p.runs, 0);
}

// ---- Concurrency management.

struct handover_state {
    struct work_struct a, b;
    struct completion gate, b_done;
    task_struct *a_task, *b_task;
    bool b_ran_while_a_blocked;
    volatile bool a_blocked;
} ho;

void handover_b(struct work_struct *)
{
    ho.b_task = current;
    ho.b_ran_while_a_blocked = ho.a_blocked;
    complete(&ho.b_done);
}

// Queues B while running (nr_running is 1, so the queueing wakes nobody),
// then blocks: the scheduler hook must hand B to an idle worker.
void handover_a(struct work_struct *)
{
    ho.a_task = current;
    queue_work_on(0, system_wq, &ho.b);
    ho.a_blocked = true;
    wait_for_completion(&ho.gate);
    ho.a_blocked = false;
}

void blocking_worker_hands_over_to_idle_one(ktest *t)
{
    ho = handover_state{};
    INIT_WORK(&ho.a, handover_a);
    INIT_WORK(&ho.b, handover_b);
    init_completion(&ho.gate);
    init_completion(&ho.b_done);

    queue_work_on(0, system_wq, &ho.a);
    bool b_ran = wait_until([] { return completion_done(&ho.b_done); });
    complete(&ho.gate);
    flush_work(&ho.a);
    flush_work(&ho.b);

    KT_EXPECT(t, b_ran);
    KT_EXPECT(t, ho.b_ran_while_a_blocked);
    KT_EXPECT(t, ho.a_task && ho.b_task && ho.a_task != ho.b_task);
}

struct nowake_state {
    struct work_struct c, d;
    task_struct *c_task, *d_task;
    int nr_idle;
    bool idle_worker_woken;
    int nr_running;
    struct completion d_done;
} nw;

void nowake_d(struct work_struct *)
{
    nw.d_task = current;
    complete(&nw.d_done);
}

// Queues D and looks whether the queueing woke the first idle worker.
void nowake_c(struct work_struct *)
{
    struct worker_pool *pool = wq_cpu_pool(0, 0);
    nw.c_task = current;
    unsigned long flags;
    local_irq_save(flags);
    queue_work_on(0, system_wq, &nw.d);
    spin_lock(&pool->lock);
    nw.nr_idle = pool->nr_idle;
    nw.nr_running = atomic_read(&pool->nr_running);
    if (!list_empty(&pool->idle_list)) {
        struct worker *idle = list_first_entry(&pool->idle_list, struct worker, entry);
        nw.idle_worker_woken = READ_ONCE(idle->task->state) == TASK_RUNNING;
    }
    spin_unlock(&pool->lock);
    local_irq_restore(flags);
}

// A running worker that queues without blocking wakes nobody: it takes the
// next item itself.
void running_worker_wakes_nobody(ktest *t)
{
    nw = nowake_state{};
    INIT_WORK(&nw.c, nowake_c);
    INIT_WORK(&nw.d, nowake_d);
    init_completion(&nw.d_done);

    queue_work_on(0, system_wq, &nw.c);
    wait_for_completion(&nw.d_done);
    flush_work(&nw.d);

    KT_EXPECT(t, nw.nr_idle > 0);
    KT_EXPECT_EQ(t, nw.nr_running, 1);
    KT_EXPECT(t, !nw.idle_worker_woken);
    KT_EXPECT(t, nw.c_task == nw.d_task);
}

// ---- Non-reentrance.

struct reentry_state {
    struct work_struct r;
    struct completion gate, started;
    task_struct *task[2];
    int runs;
    int running, max_running;
} re;

void reentry_fn(struct work_struct *)
{
    int k = re.runs++;
    if (++re.running > re.max_running)
        re.max_running = re.running;
    if (k < 2)
        re.task[k] = current;
    if (k == 0) {
        complete(&re.started);
        wait_for_completion(&re.gate);
    }
    re.running--;
}

// Requeued while it runs (and blocks, so an idle worker takes the new
// queueing), the item goes to the worker already running it and runs
// after the first execution, never beside it.
void requeue_while_running_goes_to_running_worker(ktest *t)
{
    re = reentry_state{};
    INIT_WORK(&re.r, reentry_fn);
    init_completion(&re.gate);
    init_completion(&re.started);

    queue_work_on(0, system_wq, &re.r);
    wait_for_completion(&re.started);
    KT_EXPECT_EQ(t, work_busy(&re.r), WORK_BUSY_RUNNING);
    KT_EXPECT(t, queue_work_on(0, system_wq, &re.r));
    // An idle worker takes it off the pool's worklist.
    struct worker_pool *pool = wq_cpu_pool(0, 0);
    KT_EXPECT(t, wait_until([pool] { return READ_ONCE(pool->worklist.next) == &pool->worklist; }));
    KT_EXPECT_EQ(t, re.runs, 1);
    KT_EXPECT_EQ(t, work_busy(&re.r), WORK_BUSY_RUNNING | WORK_BUSY_PENDING);
    complete(&re.gate);
    flush_work(&re.r);

    KT_EXPECT_EQ(t, re.runs, 2);
    KT_EXPECT_EQ(t, re.max_running, 1);
    KT_EXPECT(t, re.task[0] && re.task[0] == re.task[1]);
}

// ---- max_active.

struct serial_state {
    struct work_struct w[3];
    struct completion gate;
    int order[3];
    int n;
    int running, max_running;
} se;

void serial_fn(struct work_struct *w)
{
    int idx = (int)(w - se.w);
    if (++se.running > se.max_running)
        se.max_running = se.running;
    se.order[se.n++] = idx;
    if (idx == 0)
        wait_for_completion(&se.gate);
    se.running--;
}

// With max_active 1 the later items wait on the delayed list (the pwq is
// congested) and run one at a time in queueing order.
void max_active_one_keeps_order(ktest *t)
{
    se = serial_state{};
    init_completion(&se.gate);
    struct workqueue_struct *wq = alloc_workqueue("ktest_serial", 0, 1);
    KT_EXPECT(t, wq);
    if (!wq)
        return;
    for (auto &w : se.w) {
        INIT_WORK(&w, serial_fn);
        queue_work_on(0, wq, &w);
    }
    KT_EXPECT(t, workqueue_congested(0, wq));
    KT_EXPECT(t, data_word(&se.w[2]) & WORK_STRUCT_DELAYED);
    complete(&se.gate);
    flush_workqueue(wq);

    KT_EXPECT(t, !workqueue_congested(0, wq));
    KT_EXPECT_EQ(t, se.n, 3);
    KT_EXPECT_EQ(t, se.order[0], 0);
    KT_EXPECT_EQ(t, se.order[1], 1);
    KT_EXPECT_EQ(t, se.order[2], 2);
    KT_EXPECT_EQ(t, se.max_running, 1);
    destroy_workqueue(wq);
}

// ---- Cancelling.

struct selfq_state {
    struct work_struct w;
    int runs;
} sq;

void selfq_fn(struct work_struct *w)
{
    sq.runs++;
    queue_work_on(0, system_wq, w);
}

// An item that queues itself again every time is left idle: not pending,
// not running, and it stays that way.
void cancel_sync_stops_self_requeueing_item(ktest *t)
{
    sq = selfq_state{};
    INIT_WORK(&sq.w, selfq_fn);
    queue_work_on(0, system_wq, &sq.w);
    KT_EXPECT(t, wait_until([] { return sq.runs >= 3; }));

    cancel_work_sync(&sq.w);
    int runs = sq.runs;
    KT_EXPECT_EQ(t, work_busy(&sq.w), 0);
    KT_EXPECT_EQ(t, data_word(&sq.w), 0xffffffe0UL);
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(t, sq.runs, runs);
}

// ---- Flushing.

constexpr int kFlushers = 20; // more than the 14 usable colours

struct flush_state {
    struct workqueue_struct *wq;
    struct work_struct blocker;
    struct completion gate;
    atomic_t returned;
} fl;

void flush_blocker_fn(struct work_struct *) { wait_for_completion(&fl.gate); }

int flusher_fn(void *)
{
    flush_workqueue(fl.wq);
    atomic_inc(&fl.returned);
    return 0;
}

int count_waiting_flushers(bool *overflowed)
{
    int n = 0;
    struct wq_flusher *f;
    mutex_lock(&fl.wq->mutex);
    if (fl.wq->first_flusher)
        n++;
    list_for_each_entry(f, &fl.wq->flusher_queue, list) n++;
    list_for_each_entry(f, &fl.wq->flusher_overflow, list) n++;
    *overflowed = !list_empty(&fl.wq->flusher_overflow);
    mutex_unlock(&fl.wq->mutex);
    return n;
}

// Twenty flushers wait on one blocked item: the first does the
// bookkeeping, thirteen more take the free colours, the rest overflow.
// All of them return once the item finishes, and the colours end even.
void more_flushers_than_colours_all_return(ktest *t)
{
    fl = flush_state{};
    init_completion(&fl.gate);
    fl.wq = alloc_workqueue("ktest_flush", 0, 0);
    KT_EXPECT(t, fl.wq);
    if (!fl.wq)
        return;
    INIT_WORK(&fl.blocker, flush_blocker_fn);
    queue_work_on(0, fl.wq, &fl.blocker);

    task_struct *tasks[kFlushers];
    for (auto &k : tasks)
        k = ktask_start(flusher_fn, nullptr, "ktest-flusher");

    bool overflowed = false;
    KT_EXPECT(t, wait_until([&] { return count_waiting_flushers(&overflowed) == kFlushers; }));
    KT_EXPECT(t, overflowed);
    KT_EXPECT_EQ(t, atomic_read(&fl.returned), 0);

    complete(&fl.gate);
    for (auto *k : tasks)
        ktask_wait_dead(k);

    KT_EXPECT_EQ(t, atomic_read(&fl.returned), kFlushers);
    KT_EXPECT(t, !fl.wq->first_flusher);
    KT_EXPECT_EQ(t, fl.wq->flush_color, fl.wq->work_color);
    destroy_workqueue(fl.wq);
}

struct chain_state {
    struct workqueue_struct *wq;
    struct work_struct w;
    int runs;
} ch;

void chain_fn(struct work_struct *w)
{
    // Chained work: queueing onto the draining workqueue from its own item.
    if (++ch.runs < 5)
        queue_work(ch.wq, w);
}

// drain_workqueue lets an item requeue itself until it stops, and returns
// only when the workqueue is empty; the draining flag is gone afterwards.
void drain_waits_for_chained_work(ktest *t)
{
    ch = chain_state{};
    ch.wq = alloc_workqueue("ktest_drain", 0, 0);
    KT_EXPECT(t, ch.wq);
    if (!ch.wq)
        return;
    INIT_WORK(&ch.w, chain_fn);
    queue_work(ch.wq, &ch.w);
    drain_workqueue(ch.wq);
    KT_EXPECT_EQ(t, ch.runs, 5);
    KT_EXPECT(t, !(ch.wq->flags & __WQ_DRAINING));
    KT_EXPECT_EQ(t, work_busy(&ch.w), 0);
    destroy_workqueue(ch.wq);
}

// ---- Limits and attributes.

void max_active_clamp_table(ktest *t)
{
    struct row {
        int requested;
        unsigned int flags;
        int expected;
        bool warns;
    } rows[] = {
        {1, 0, 1, false},   {256, 0, 256, false},          {512, 0, 512, false}, {600, 0, 512, true},
        {-3, 0, 1, true},   {0, 0, 1, true},               {513, WQ_UNBOUND, 512, true},
        {512, WQ_UNBOUND, 512, false},
    };
    for (auto &r : rows) {
        ktest_capture_begin();
        int got = wq_clamp_max_active(r.requested, r.flags, "ktest_clamp");
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, got, r.expected);
        bool warned = strstr(out, "requested for ktest_clamp is out of range, clamping between 1 and 512") != nullptr;
        KT_EXPECT_EQ(t, warned, r.warns);
    }

    // 0 asks for the default.
    struct workqueue_struct *wq = alloc_workqueue("ktest_dfl", 0, 0);
    KT_EXPECT(t, wq && wq->saved_max_active == 256);
    if (wq)
        destroy_workqueue(wq);
}

void unbound_attribute_rules(ktest *t)
{
    struct workqueue_struct *a = alloc_workqueue("ktest_ub_a", WQ_UNBOUND, 0);
    struct workqueue_struct *b = alloc_workqueue("ktest_ub_b", WQ_UNBOUND, 0);
    struct workqueue_struct *o = alloc_ordered_workqueue("ktest_ordered", 0);
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL_CTX);
    KT_EXPECT(t, a && b && o && attrs);
    if (!a || !b || !o || !attrs)
        return;

    // Equal attributes share one pool, whose worker is named after it.
    KT_EXPECT(t, a->dfl_pwq->pool == b->dfl_pwq->pool);
    struct worker_pool *shared = a->dfl_pwq->pool;
    KT_EXPECT_EQ(t, shared->cpu, -1);
    KT_EXPECT(t, shared->flags & POOL_DISASSOCIATED);
    char name[16];
    snprintf(name, sizeof(name), "kworker/u%d:0", shared->id);
    struct worker *first = list_first_entry(&shared->workers, struct worker, node);
    KT_EXPECT_STREQ(t, first->task->comm, name);

    // Another nice value moves one workqueue to another pool.
    attrs->nice = -5;
    KT_EXPECT_EQ(t, apply_workqueue_attrs(a, attrs), 0);
    KT_EXPECT(t, a->dfl_pwq->pool != shared);
    KT_EXPECT_EQ(t, a->dfl_pwq->pool->attrs->nice, -5);
    KT_EXPECT(t, b->dfl_pwq->pool == shared);
    probe p;
    probe_init(&p);
    queue_work(a, &p.work);
    wait_for_completion(&p.done);
    flush_work(&p.work);
    KT_EXPECT_EQ(t, TASK_NICE(p.task), -5);

    // A bound workqueue has no attributes; an ordered one takes them once
    // and keeps max_active 1.
    KT_EXPECT_EQ(t, apply_workqueue_attrs(system_wq, attrs), -EINVAL);
    KT_EXPECT_EQ(t, apply_workqueue_attrs(o, attrs), -EINVAL);
    KT_EXPECT_EQ(t, o->saved_max_active, 1);
    workqueue_set_max_active(o, 4);
    KT_EXPECT_EQ(t, o->saved_max_active, 1);
    KT_EXPECT(t, o->pwqs.next == &o->dfl_pwq->pwqs_node && o->pwqs.prev == &o->dfl_pwq->pwqs_node);

    free_workqueue_attrs(attrs);
    destroy_workqueue(o);
    destroy_workqueue(b);
    destroy_workqueue(a);
}

// A freezable workqueue starts nothing while frozen and runs what waited
// once thawed; freeze_workqueues_busy sees only active items.
void freezable_runs_nothing_until_thaw(ktest *t)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_freeze", WQ_FREEZABLE, 0);
    KT_EXPECT(t, wq);
    if (!wq)
        return;
    freeze_workqueues_begin();
    probe p;
    probe_init(&p);
    queue_work_on(0, wq, &p.work);
    for (int i = 0; i < 50; i++)
        let_others_run();
    KT_EXPECT_EQ(t, p.runs, 0);
    KT_EXPECT(t, workqueue_congested(0, wq));
    KT_EXPECT(t, !freeze_workqueues_busy());
    thaw_workqueues();
    wait_for_completion(&p.done);
    KT_EXPECT_EQ(t, p.runs, 1);
    destroy_workqueue(wq);
}

// ---- Idle management and conveniences.

// The idle-worker rule: more than two idle (the manager counts as idle) and
// (idle - 2) x 4 at least the busy ones.
void too_many_workers_table(ktest *t)
{
    struct row {
        int nr_workers, nr_idle;
        bool managing;
        bool too_many;
    } rows[] = {
        {7, 3, false, true},  // 3 idle, 4 busy: (3-2)*4 = 4 >= 4
        {8, 3, false, false}, // 5 busy
        {7, 2, true, true},   // the manager makes the third idle one
        {4, 2, false, false}, // two idle are always kept
        {12, 4, false, true}, // (4-2)*4 = 8 >= 8
        {13, 4, false, false},
    };
    for (auto &r : rows) {
        struct worker_pool pool = {};
        mutex_init(&pool.manager_arb);
        pool.nr_workers = r.nr_workers;
        pool.nr_idle = r.nr_idle;
        if (r.managing)
            mutex_lock(&pool.manager_arb);
        KT_EXPECT_EQ(t, wq_too_many_workers(&pool), r.too_many);
        if (r.managing)
            mutex_unlock(&pool.manager_arb);
    }
}

long on_cpu_fn(void *arg)
{
    return (current->flags & PF_WQ_WORKER) ? (long)arg * 2 : -1;
}

struct each_state {
    atomic_t runs;
    int cpu_seen;
} each;

void each_fn(struct work_struct *)
{
    atomic_inc(&each.runs);
    each.cpu_seen = raw_smp_processor_id();
}

int ex_runs;
bool ex_in_irq;

void ex_fn(struct work_struct *)
{
    ex_runs++;
    ex_in_irq = in_interrupt();
}

struct desc_state {
    struct work_struct w;
    char log[256];
} ds;

void desc_fn(struct work_struct *)
{
    set_worker_desc("ktest-%d", 42);
    ktest_capture_begin();
    print_worker_info(KERN_INFO, current);
    const char *out = ktest_capture_end();
    strlcpy(ds.log, out, sizeof(ds.log));
}

// work_on_cpu computes in a kworker; execute_in_process_context runs at
// once from process context and defers from an interrupt;
// schedule_on_each_cpu runs once per online CPU; a worker's description
// shows in its task dump with the workqueue and the function.
void conveniences(ktest *t)
{
    KT_EXPECT_EQ(t, work_on_cpu(0, on_cpu_fn, (void *)21), 42);

    struct execute_work ew;
    ex_runs = 0;
    ex_in_irq = true;
    KT_EXPECT_EQ(t, execute_in_process_context(ex_fn, &ew), 0);
    KT_EXPECT_EQ(t, ex_runs, 1);
    int deferred = -1;
    in_hardirq([&] { deferred = execute_in_process_context(ex_fn, &ew); });
    KT_EXPECT_EQ(t, deferred, 1);
    flush_work(&ew.work);
    KT_EXPECT_EQ(t, ex_runs, 2);
    KT_EXPECT(t, !ex_in_irq);

    each = each_state{};
    KT_EXPECT_EQ(t, schedule_on_each_cpu(each_fn), 0);
    KT_EXPECT_EQ(t, atomic_read(&each.runs), (int)num_online_cpus());

    ds = desc_state{};
    INIT_WORK(&ds.w, desc_fn);
    schedule_work(&ds.w);
    flush_work(&ds.w);
    KT_EXPECT(t, strstr(ds.log, "Workqueue: events ") != nullptr);
    KT_EXPECT(t, strstr(ds.log, "desc_fn (ktest-42)\n") != nullptr);
    KT_EXPECT(t, !current_is_workqueue_rescuer());
}

// A memory-reclaim workqueue has a rescuer thread named after it, outside
// concurrency management; destroying the workqueue stops it.
void reclaim_workqueue_has_rescuer(ktest *t)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_reclaim", WQ_MEM_RECLAIM, 0);
    KT_EXPECT(t, wq && wq->rescuer);
    if (!wq || !wq->rescuer)
        return;
    task_struct *task = wq->rescuer->task;
    get_task_struct(task);
    KT_EXPECT_STREQ(t, task->comm, "ktest_reclaim");
    KT_EXPECT(t, wq->rescuer->flags & WORKER_PREP);
    KT_EXPECT(t, task->flags & PF_NO_SETAFFINITY);
    KT_EXPECT(t, wait_until([task] { return (READ_ONCE(task->flags) & PF_WQ_WORKER) != 0; }));
    KT_EXPECT_EQ(t, TASK_NICE(task), -20);

    probe p;
    probe_init(&p);
    queue_work(wq, &p.work);
    wait_for_completion(&p.done);
    KT_EXPECT(t, p.task != task); // the pool's workers run it while they can
    destroy_workqueue(wq);
    KT_EXPECT(t, wait_until([task] { return READ_ONCE(task->exit_state) != 0; }));
    put_task_struct(task);
}

constexpr int kBlockers = 6;

struct idle_state {
    struct work_struct w[kBlockers];
    struct completion gate;
    atomic_t started;
} idl;

void idle_blocker_fn(struct work_struct *)
{
    atomic_inc(&idl.started);
    wait_for_completion(&idl.gate);
}

struct worker *oldest_idle(struct worker_pool *pool)
{
    return list_last_entry(&pool->idle_list, struct worker, entry);
}

// After a burst of blocking items the pool holds more idle workers than it
// needs and arms its idle timer for 300 s.  The timeout spares workers idle
// for less than that (re-arming for the oldest one's deadline) and destroys
// the one that has been idle longer.
void idle_timer_spares_young_workers_and_reaps_old(ktest *t)
{
    struct worker_pool *pool = wq_cpu_pool(0, 0);
    idl = idle_state{};
    init_completion(&idl.gate);
    for (auto &w : idl.w) {
        INIT_WORK(&w, idle_blocker_fn);
        queue_work_on(0, system_long_wq, &w);
    }
    KT_EXPECT(t, wait_until([] { return atomic_read(&idl.started) == kBlockers; }));
    complete_all(&idl.gate);
    flush_workqueue(system_long_wq);
    KT_EXPECT(t, wait_until([pool] { return READ_ONCE(pool->nr_idle) == READ_ONCE(pool->nr_workers); }));

    spin_lock_irq(&pool->lock);
    int workers = pool->nr_workers;
    bool too_many = wq_too_many_workers(pool);
    bool armed = timer_pending(&pool->idle_timer);
    unsigned long deadline = oldest_idle(pool)->last_active + IDLE_WORKER_TIMEOUT;
    spin_unlock_irq(&pool->lock);
    KT_EXPECT(t, workers > kBlockers);
    KT_EXPECT(t, too_many);
    KT_EXPECT(t, armed);

    // Young workers: nobody dies, the timer waits for the oldest.
    pool->idle_timer.function(pool->idle_timer.data);
    KT_EXPECT_EQ(t, pool->nr_workers, workers);
    KT_EXPECT(t, timer_pending(&pool->idle_timer));
    // The wheel may add up to 1/256 of the distance as slack.
    KT_EXPECT(t, time_after_eq((unsigned long)pool->idle_timer.expires, deadline));
    KT_EXPECT(t, time_before_eq((unsigned long)pool->idle_timer.expires, deadline + IDLE_WORKER_TIMEOUT / 256 + 1));

    // The oldest has been idle for 300 s: it goes, the next one stays.
    spin_lock_irq(&pool->lock);
    struct worker *old = oldest_idle(pool);
    task_struct *old_task = old->task;
    get_task_struct(old_task);
    old->last_active -= IDLE_WORKER_TIMEOUT;
    spin_unlock_irq(&pool->lock);
    pool->idle_timer.function(pool->idle_timer.data);
    KT_EXPECT_EQ(t, pool->nr_workers, workers - 1);
    KT_EXPECT(t, wait_until([old_task] { return READ_ONCE(old_task->exit_state) != 0; }));
    KT_EXPECT_STREQ(t, old_task->comm, "kworker/dying");
    put_task_struct(old_task);
}

} // namespace

KTEST_SUITE(workqueue, KTEST_CASE(schedule_work_from_irq_runs_in_kworker),
            KTEST_CASE(never_queued_item_is_not_waited_for), KTEST_CASE(blocking_worker_hands_over_to_idle_one),
            KTEST_CASE(running_worker_wakes_nobody), KTEST_CASE(requeue_while_running_goes_to_running_worker),
            KTEST_CASE(max_active_one_keeps_order), KTEST_CASE(cancel_sync_stops_self_requeueing_item),
            KTEST_CASE(more_flushers_than_colours_all_return), KTEST_CASE(drain_waits_for_chained_work),
            KTEST_CASE(max_active_clamp_table), KTEST_CASE(unbound_attribute_rules),
            KTEST_CASE(freezable_runs_nothing_until_thaw), KTEST_CASE(too_many_workers_table),
            KTEST_CASE(idle_timer_spares_young_workers_and_reaps_old), KTEST_CASE(conveniences),
            KTEST_CASE(reclaim_workqueue_has_rescuer));
