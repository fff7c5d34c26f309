// Mutexes, wound/wait mutexes and the spinner line, as far as one task can
// drive them: the count through the fast paths and the release's slow
// path, waits that end before sleeping (a pending signal, a wound/wait
// verdict), and the stamp order.  Contention between tasks is in
// tests/kernel/sched/lock_tasks_ktest.cpp.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/ww_mutex.h>
#include <tovix/x86/thread_info.h>

namespace {

DEFINE_MUTEX(static_mutex);

thread_info *ti() { return static_cast<thread_info *>(current->stack); }

// Raises the current task's pending-signal flag for the scope.
class signal_pending_scope {
public:
    signal_pending_scope() { __atomic_or_fetch(&ti()->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST); }
    ~signal_pending_scope() { __atomic_and_fetch(&ti()->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST); }
};

// A task record that holds locks on paper: never runs, never on a CPU.
task_struct other_task;

void record_and_fast_paths(ktest *t)
{
    struct mutex m;
    memset(&m, 0x5a, sizeof(m));
    mutex_init(&m);
    for (struct mutex *x : {&m, &static_mutex}) {
        KT_EXPECT_EQ(t, x->count, 1);
        KT_EXPECT(t, x->owner == nullptr);
        KT_EXPECT(t, list_empty(&x->wait_list));
        KT_EXPECT_EQ(t, x->osq.tail, 0);
    }
    mutex_lock(&m);
    KT_EXPECT_EQ(t, m.count, 0);
    KT_EXPECT(t, m.owner == current);
    KT_EXPECT(t, mutex_is_locked(&m));
    KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    KT_EXPECT_EQ(t, m.count, 0);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, m.count, 1);
    KT_EXPECT(t, m.owner == nullptr);
    KT_EXPECT_EQ(t, mutex_trylock(&m), 1);
    KT_EXPECT(t, m.owner == current);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, mutex_lock_killable(&m), 0);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, m.count, 1);
}

// An interrupted waiter leaves the count at -1 and the list empty; the
// next release goes through the slow path, frees the mutex and finds
// nobody to wake.
void interrupted_waiter_leaves_minus_one(ktest *t)
{
    struct mutex m;
    mutex_init(&m);
    m.count = 0;
    m.owner = &other_task;
    const int depth = preempt_count();
    {
        signal_pending_scope sig;
        KT_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
        KT_EXPECT_EQ(t, m.count, -1);
        KT_EXPECT(t, list_empty(&m.wait_list));
        KT_EXPECT(t, m.owner == &other_task);
        // A second one: its fast-path decrement stays (negative is all
        // that counts).
        KT_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
        KT_EXPECT_EQ(t, m.count, -2);
    }
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, m.count, 1);
    KT_EXPECT(t, m.owner == nullptr);
    KT_EXPECT_EQ(t, preempt_count(), depth);
}

// A real-time locker that finds the mutex taken with no owner recorded
// yet must not spin for it (the owner may be the task it keeps off the
// CPU): it goes to the sleeping loop, which the pending signal ends.
void rt_locker_does_not_spin_on_no_owner(ktest *t)
{
    struct mutex m;
    mutex_init(&m);
    m.count = 0;
    int prio = current->prio;
    current->prio = 50;
    {
        signal_pending_scope sig;
        KT_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
    }
    current->prio = prio;
    KT_EXPECT_EQ(t, m.count, -1);
}

void dec_and_lock(ktest *t)
{
    struct mutex m;
    mutex_init(&m);
    int cnt = 3;
    KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
    KT_EXPECT_EQ(t, cnt, 2);
    KT_EXPECT_EQ(t, m.count, 1);
    cnt = 1;
    KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
    KT_EXPECT_EQ(t, cnt, 0);
    KT_EXPECT_EQ(t, m.count, 0);
    KT_EXPECT(t, m.owner == current);
    mutex_unlock(&m);
}

void stamp_order(ktest *t)
{
    struct ww_acquire_ctx ctx[2] = {};
    struct ww_mutex ww;
    ww_mutex_init(&ww, &reservation_ww_class);
    struct {
        int holder; // index in ctx, or -1 for none
        u32 holder_stamp, locker_stamp;
        int locker;
        int expect;
    } cases[] = {
        {-1, 0, 5, 0, 0},
        {0, 5, 5, 0, -EALREADY},
        {0, 5, 6, 1, -EDEADLK},             // younger locker
        {0, 6, 5, 1, 0},                    // older locker waits
        {0, 0xfffffff0u, 0x10, 1, -EDEADLK}, // wrapped: 0x10 is younger
        {0, 0x10, 0xfffffff0u, 1, 0},
        {0, 7, 7, 1, -EDEADLK},             // equal: the higher address backs off
        {1, 7, 7, 0, 0},
    };
    for (auto &c : cases) {
        ww.ctx = c.holder < 0 ? nullptr : &ctx[c.holder];
        if (c.holder >= 0)
            ctx[c.holder].stamp = c.holder_stamp;
        ctx[c.locker].stamp = c.locker_stamp;
        int r = __mutex_lock_check_stamp(&ww.base, &ctx[c.locker]);
        if (r != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "holder %d stamp %x, locker %d stamp %x: %d, expected %d", c.holder,
                       c.holder_stamp, c.locker, c.locker_stamp, r, c.expect);
    }
}

void wound_wait_locking(ktest *t)
{
    KT_EXPECT_STREQ(t, reservation_ww_class.acquire_name, "reservation_ww_class_acquire");
    KT_EXPECT_STREQ(t, reservation_ww_class.mutex_name, "reservation_ww_class_mutex");

    DEFINE_WW_CLASS(test_class);
    struct ww_mutex a, b;
    ww_mutex_init(&a, &test_class);
    ww_mutex_init(&b, &test_class);
    struct ww_acquire_ctx older, younger;
    ww_acquire_init(&older, &test_class);
    ww_acquire_init(&younger, &test_class);
    KT_EXPECT_EQ(t, older.stamp, 1);
    KT_EXPECT_EQ(t, younger.stamp, 2);
    KT_EXPECT(t, older.task == current);

    KT_EXPECT_EQ(t, ww_mutex_lock(&a, &older), 0);
    KT_EXPECT_EQ(t, older.acquired, 1);
    KT_EXPECT(t, a.ctx == &older);
    // Again through the holding context.
    KT_EXPECT_EQ(t, ww_mutex_lock(&a, &older), -EALREADY);
    KT_EXPECT_EQ(t, older.acquired, 1);
    KT_EXPECT_EQ(t, a.base.count, -1);
    KT_EXPECT(t, list_empty(&a.base.wait_list));

    // The younger context holds b and meets a: it must back off.
    KT_EXPECT_EQ(t, ww_mutex_lock(&b, &younger), 0);
    KT_EXPECT_EQ(t, ww_mutex_lock_interruptible(&a, &younger), -EDEADLK);
    KT_EXPECT_EQ(t, younger.acquired, 1);
    KT_EXPECT(t, a.ctx == &older);

    ww_mutex_unlock(&b);
    KT_EXPECT_EQ(t, younger.acquired, 0);
    KT_EXPECT(t, b.ctx == nullptr);
    KT_EXPECT_EQ(t, b.base.count, 1);
    ww_mutex_unlock(&a);
    KT_EXPECT_EQ(t, older.acquired, 0);
    KT_EXPECT_EQ(t, a.base.count, 1);
    KT_EXPECT(t, a.base.owner == nullptr);
    ww_acquire_fini(&older);
    ww_acquire_fini(&younger);
}

void spinner_line_alone(ktest *t)
{
    struct optimistic_spin_queue q;
    osq_lock_init(&q);
    preempt_disable();
    KT_EXPECT(t, osq_lock(&q));
    KT_EXPECT_EQ(t, q.tail, raw_smp_processor_id() + 1);
    osq_unlock(&q);
    KT_EXPECT_EQ(t, q.tail, 0);
    // And again: the node is reused.
    KT_EXPECT(t, osq_lock(&q));
    osq_unlock(&q);
    KT_EXPECT_EQ(t, q.tail, 0);
    preempt_enable();
}

} // namespace

KTEST_SUITE(mutex, KTEST_CASE(record_and_fast_paths), KTEST_CASE(interrupted_waiter_leaves_minus_one),
            KTEST_CASE(rt_locker_does_not_spin_on_no_owner), KTEST_CASE(dec_and_lock), KTEST_CASE(stamp_order),
            KTEST_CASE(wound_wait_locking), KTEST_CASE(spinner_line_alone));
