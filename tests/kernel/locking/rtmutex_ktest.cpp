// Priority-inheritance mutexes between the runner and test tasks: chains
// of blocked owners boosted and deboosted, deadlock detection (a cycle,
// the chain-depth limit), the order waiters are served in, and the owner
// word's states (handover, proxy unlock, a stale waiters bit).
//
// Priorities are nice levels of the fair class (prio 100 + 20 + nice): a
// waiter at nice -10 lifts its lock's owner from 120 to 110; one case
// lends a real-time priority (FIFO 50: prio 49).
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/rtmutex.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/sched.h>

#include "../sched/ktask.h"

extern "C" void set_user_nice(struct task_struct *p, long nice);

namespace {

// A task that takes `own` (if any), says so, then blocks on `next` (if
// any) and, once through, waits for `release` before letting go of both.
struct holder {
    int nice;
    int fifo; // a FIFO priority instead of the fair class, or 0
    struct rt_mutex *own;
    struct rt_mutex *next;
    int interruptible; // the lock on `next` may end with a signal
    struct completion locked;
    struct completion release;
    int result;
    int *order; // appends its id when it gets `next`
    int *norder;
    int id;
};

int holder_fn(void *arg)
{
    holder *h = (holder *)arg;
    set_user_nice(current, h->nice);
    if (h->fifo) {
        struct sched_param sp = {h->fifo};
        sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
    }
    if (h->own)
        rt_mutex_lock(h->own);
    complete(&h->locked);
    h->result = 0;
    if (h->next) {
        if (h->interruptible)
            h->result = rt_mutex_lock_interruptible(h->next, 0);
        else
            rt_mutex_lock(h->next);
        if (!h->result && h->order)
            h->order[(*h->norder)++] = h->id;
    }
    wait_for_completion(&h->release);
    if (h->next && !h->result)
        rt_mutex_unlock(h->next);
    if (h->own)
        rt_mutex_unlock(h->own);
    return 0;
}

void holder_init(holder *h, int nice, struct rt_mutex *own, struct rt_mutex *next)
{
    memset(h, 0, sizeof(*h));
    h->nice = nice;
    h->own = own;
    h->next = next;
    init_completion(&h->locked);
    init_completion(&h->release);
    h->result = 1;
}

// Starts the holder and lets it run until it has its own lock and, if it
// waits for another, sleeps on it.
task_struct *holder_start(holder *h, const char *name)
{
    task_struct *p = ktask_start(holder_fn, h, name);
    wait_for_completion(&h->locked);
    if (h->next) {
        // Off the run queue, not just marked sleeping: a waiter marks
        // itself before it walks the owner chain to boost it, and a
        // preempted walker is still queued.
        while (!__atomic_load_n(&p->pi_blocked_on, __ATOMIC_SEQ_CST) ||
               __atomic_load_n(&p->state, __ATOMIC_SEQ_CST) == TASK_RUNNING ||
               __atomic_load_n(&p->on_rq, __ATOMIC_SEQ_CST))
            schedule();
    }
    return p;
}

void holder_finish(holder *h, task_struct *p)
{
    complete(&h->release);
    ktask_wait_dead(p);
}

void interrupt(task_struct *p)
{
    thread_info *ti = static_cast<thread_info *>(p->stack);
    __atomic_or_fetch(&ti->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST);
    wake_up_process(p);
}

struct rt_mutex l1, l2, l3;

// A (nice -10) waits for L1 owned by B (nice 0), B waits for L2 owned by
// C (nice 5): B and C both run at A's priority; A giving up drops them to
// B's, and C's release drops C to its own.
void chain_boost_and_deboost(ktest *t)
{
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);
    static holder c, b, a;
    holder_init(&c, 5, &l2, nullptr);
    holder_init(&b, 0, &l1, &l2);
    holder_init(&a, -10, nullptr, &l1);
    a.interruptible = 1;
    task_struct *pc = holder_start(&c, "kt-rt-c");
    KT_EXPECT_EQ(t, pc->prio, 125);
    task_struct *pb = holder_start(&b, "kt-rt-b");
    KT_EXPECT_EQ(t, pb->prio, 120);
    KT_EXPECT_EQ(t, pc->prio, 120);
    task_struct *pa = holder_start(&a, "kt-rt-a");
    KT_EXPECT_EQ(t, pa->prio, 110);
    KT_EXPECT_EQ(t, pb->prio, 110);
    KT_EXPECT_EQ(t, pc->prio, 110);
    KT_EXPECT(t, rt_mutex_get_top_task(pc) == pb);
    KT_EXPECT(t, rt_mutex_get_top_task(pb) == pa);

    interrupt(pa);
    holder_finish(&a, pa);
    KT_EXPECT_EQ(t, a.result, -EINTR);
    KT_EXPECT_EQ(t, pb->prio, 120);
    KT_EXPECT_EQ(t, pc->prio, 120);
    KT_EXPECT(t, rt_mutex_get_top_task(pb) == nullptr);

    // C lets go: B takes L2, C is back at its own priority.
    complete(&c.release);
    while (__atomic_load_n(&pb->pi_blocked_on, __ATOMIC_SEQ_CST))
        schedule();
    KT_EXPECT(t, rt_mutex_owner(&l2) == pb);
    ktask_wait_dead(pc);
    holder_finish(&b, pb);
    KT_EXPECT(t, !rt_mutex_is_locked(&l1));
    KT_EXPECT(t, !rt_mutex_is_locked(&l2));
    KT_EXPECT(t, l1.owner == nullptr && l2.owner == nullptr);
}

// A owns L1 and waits for L2, which the runner owns: the runner asking for
// L1 with detection closes the cycle and is refused, queued nowhere.  So
// is a lock the caller already holds.
void cycle_is_refused(ktest *t)
{
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);
    rt_mutex_lock(&l2);
    static holder a;
    holder_init(&a, 0, &l1, &l2);
    task_struct *pa = holder_start(&a, "kt-rt-cycle");
    KT_EXPECT_EQ(t, rt_mutex_lock_interruptible(&l1, 1), -EDEADLK);
    KT_EXPECT(t, current->pi_blocked_on == nullptr);
    KT_EXPECT(t, !rt_mutex_has_waiters(&l1));
    KT_EXPECT(t, rt_mutex_owner(&l1) == pa);
    KT_EXPECT_EQ(t, rt_mutex_lock_interruptible(&l2, 1), -EDEADLK);
    KT_EXPECT(t, rt_mutex_owner(&l2) == current);
    rt_mutex_unlock(&l2);
    holder_finish(&a, pa);
    KT_EXPECT(t, l1.owner == nullptr && l2.owner == nullptr);
}

// A chain of two steps beyond the first owner with max_lock_depth 1 is
// treated as a deadlock, and the limit is reported once.
void lock_depth_limit_warns_once(ktest *t)
{
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);
    rt_mutex_init(&l3);
    static holder d, c, b;
    holder_init(&d, 0, &l3, nullptr);
    holder_init(&c, 0, &l2, &l3);
    holder_init(&b, 0, &l1, &l2);
    task_struct *pd = holder_start(&d, "kt-rt-d");
    task_struct *pc = holder_start(&c, "kt-rt-c");
    task_struct *pb = holder_start(&b, "kt-rt-b");
    int saved = max_lock_depth;
    max_lock_depth = 1;
    ktest_capture_begin();
    int r1 = rt_mutex_lock_interruptible(&l1, 1);
    int r2 = rt_mutex_lock_interruptible(&l1, 1);
    const char *out = ktest_capture_end();
    max_lock_depth = saved;
    KT_EXPECT_EQ(t, r1, -EDEADLK);
    KT_EXPECT_EQ(t, r2, -EDEADLK);
    const char *first = strstr(out, "Maximum lock depth 1 reached task: ");
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, first && strstr(first + 1, "Maximum lock depth") == nullptr);
    KT_EXPECT(t, current->pi_blocked_on == nullptr);
    // With the default limit the same lock just waits.
    KT_EXPECT_EQ(t, rt_mutex_trylock(&l1), 0);
    holder_finish(&d, pd);
    holder_finish(&c, pc);
    holder_finish(&b, pb);
}

// Equal priorities go in arrival order; a better one queued later first.
// The holder runs at the best waiter's priority until its release.
void waiters_served_by_priority_then_arrival(ktest *t)
{
    rt_mutex_init(&l1);
    rt_mutex_lock(&l1);
    static holder w[3];
    static int order[3], norder;
    norder = 0;
    const int nices[3] = {0, 0, -5};
    task_struct *p[3];
    for (int i = 0; i < 3; i++) {
        holder_init(&w[i], nices[i], nullptr, &l1);
        w[i].order = order;
        w[i].norder = &norder;
        w[i].id = i;
        p[i] = holder_start(&w[i], "kt-rt-w");
    }
    KT_EXPECT_EQ(t, current->prio, 115);
    KT_EXPECT_EQ(t, (unsigned long)l1.owner, (unsigned long)current | RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&l1);
    KT_EXPECT_EQ(t, current->prio, 120);
    for (int i = 0; i < 3; i++)
        complete(&w[i].release);
    for (int i = 0; i < 3; i++)
        ktask_wait_dead(p[i]);
    KT_EXPECT_EQ(t, norder, 3);
    KT_EXPECT_EQ(t, order[0], 2);
    KT_EXPECT_EQ(t, order[1], 0);
    KT_EXPECT_EQ(t, order[2], 1);
    KT_EXPECT(t, l1.owner == nullptr);
}

// A nice change never drops an inherited priority: the runner owns L1
// and one waiter lends it a priority; renicing the runner keeps the
// better of the loan and its new own, and renicing the waiter moves the
// loan with it.  Once the waiter gives up the runner has its own again.
void nice_keeps_inherited_priority(ktest *t)
{
    enum { OWNER, WAITER };
    static const struct {
        int waiter_nice, waiter_fifo;
        int reniced; // which of the two
        int nice;    // its new nice
        int prio;    // the runner's after it
    } rows[] = {
        {-10, 0, OWNER, 5, 110},  // a fair loan above the new own priority
        {-10, 0, OWNER, -15, 105}, // the new own priority above the loan
        {0, 50, OWNER, 5, 49},    // a real-time loan
        {0, 0, WAITER, -15, 105}, // the waiter's rise lifts the owner
        {-10, 0, WAITER, 5, 120}, // and its fall lowers it to its own
    };
    long saved = TASK_NICE(current);
    for (const auto &r : rows) {
        rt_mutex_init(&l1);
        rt_mutex_lock(&l1);
        static holder w;
        holder_init(&w, r.waiter_nice, nullptr, &l1);
        w.fifo = r.waiter_fifo;
        w.interruptible = 1;
        task_struct *pw = holder_start(&w, "kt-rt-nice");
        // On another CPU the waiter may still be on its way up the chain.
        int loan = r.waiter_fifo ? 99 - r.waiter_fifo : 120 + r.waiter_nice;
        while (current->prio != (loan < 120 ? loan : 120))
            schedule();
        set_user_nice(r.reniced == OWNER ? current : pw, r.nice);
        KT_EXPECT_EQ(t, current->prio, r.prio);
        interrupt(pw);
        holder_finish(&w, pw);
        KT_EXPECT_EQ(t, w.result, -EINTR);
        KT_EXPECT_EQ(t, current->prio, current->normal_prio);
        rt_mutex_unlock(&l1);
        set_user_nice(current, saved);
        KT_EXPECT_EQ(t, current->prio, 120 + (int)saved);
    }
}

// A lock held on another task's behalf (PI futexes): letting it go while
// a waiter is queued leaves the bare waiters bit, and the waiter takes it.
void proxy_unlock_leaves_owner_one(ktest *t)
{
    static holder owner, w;
    holder_init(&owner, 0, nullptr, nullptr);
    task_struct *po = holder_start(&owner, "kt-rt-proxy");
    rt_mutex_init_proxy_locked(&l1, po);
    KT_EXPECT(t, rt_mutex_owner(&l1) == po);
    holder_init(&w, 0, nullptr, &l1);
    task_struct *pw = holder_start(&w, "kt-rt-pw");
    rt_mutex_proxy_unlock(&l1, po);
    KT_EXPECT_EQ(t, (unsigned long)l1.owner, 1ul);
    wake_up_process(pw);
    while (__atomic_load_n(&pw->pi_blocked_on, __ATOMIC_SEQ_CST))
        schedule();
    KT_EXPECT(t, rt_mutex_owner(&l1) == pw);
    holder_finish(&w, pw);
    holder_finish(&owner, po);
    KT_EXPECT(t, l1.owner == nullptr);
}

// The release's fast path needs the bit clear; a stale bit (a locker gave
// up) goes through the slow path, which frees the lock all the same.
void stale_waiters_bit_released(ktest *t)
{
    rt_mutex_init(&l1);
    rt_mutex_lock(&l1);
    KT_EXPECT(t, l1.owner == current);
    l1.owner = (struct task_struct *)((unsigned long)current | RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&l1);
    KT_EXPECT(t, l1.owner == nullptr);
    KT_EXPECT_EQ(t, rt_mutex_trylock(&l1), 1);
    KT_EXPECT_EQ(t, rt_mutex_trylock(&l1), 0);
    rt_mutex_unlock(&l1);
    KT_EXPECT(t, l1.owner == nullptr);
}

} // namespace

KTEST_SUITE(rtmutex, KTEST_CASE(chain_boost_and_deboost), KTEST_CASE(cycle_is_refused),
            KTEST_CASE(lock_depth_limit_warns_once), KTEST_CASE(waiters_served_by_priority_then_arrival),
            KTEST_CASE(proxy_unlock_leaves_owner_one), KTEST_CASE(stale_waiters_bit_released),
            KTEST_CASE(nice_keeps_inherited_priority));
