// Priority-inheritance mutexes (see tovix/rtmutex.h).
//
// The owner word takes the uncontended paths with one compare-and-exchange;
// once bit 0 (waiters) is set only holders of wait_lock change it.  Waiters
// sit in a tree ordered by priority (deadline, then arrival), and the top
// waiter of every lock a task owns sits in that task's pi_waiters: the
// task's effective priority is the better of its own and that tree's top.
//
// Lock order: a lock's wait_lock, then a task's pi_lock.  The chain walk
// goes the other way (task, then the lock it is blocked on), so it takes
// wait_lock only with a trylock, and holds at most one of each at a time;
// the tasks it visits are pinned by a reference.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/rtmutex.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/x86/processor.h>

#include "sched_calls.h"

int max_lock_depth = 1024;

namespace {

inline bool prio_is_dl(int prio) { return prio < 0; }

inline unsigned long owner_word(struct rt_mutex *lock)
{
    return (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
}

inline bool owner_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *newv)
{
    return __atomic_compare_exchange_n(&lock->owner, &old, newv, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Keeps the waiters bit while the tree has waiters.
void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
    unsigned long v = (unsigned long)owner;
    if (rt_mutex_has_waiters(lock))
        v |= RT_MUTEX_HAS_WAITERS;
    __atomic_store_n(&lock->owner, (struct task_struct *)v, __ATOMIC_RELEASE);
}

inline void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
    __atomic_store_n(&lock->owner, (struct task_struct *)(owner_word(lock) & ~RT_MUTEX_HAS_WAITERS),
                     __ATOMIC_RELAXED);
}

void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
    if (!rt_mutex_has_waiters(lock))
        clear_rt_mutex_waiters(lock);
}

// Once set, every fast path fails, so the owner cannot release the lock
// without taking wait_lock.
void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
    struct task_struct *old = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&lock->owner, &old,
                                        (struct task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
}

bool waiter_less(const struct rt_mutex_waiter *left, const struct rt_mutex_waiter *right)
{
    if (left->prio < right->prio)
        return true;
    // Two deadline waiters go by their tasks' absolute deadlines.
    if (prio_is_dl(left->prio) && prio_is_dl(right->prio))
        return (s64)(left->task->dl.deadline - right->task->dl.deadline) < 0;
    return false;
}

// A lock's waiters and a task's PI waiters are trees of the same kind:
// waiters ordered by waiter_less with the leftmost cached, each tree
// threaded through its own node in the waiter (node_off from the waiter's
// start).  Equal keys go to the right: first come, first served among
// equals.
void waiter_tree_insert(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *waiter,
                        size_t node_off)
{
    struct rb_node *node = (struct rb_node *)((char *)waiter + node_off);
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    bool is_leftmost = true;
    while (*link) {
        parent = *link;
        struct rt_mutex_waiter *entry = (struct rt_mutex_waiter *)((char *)parent - node_off);
        if (waiter_less(waiter, entry)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            is_leftmost = false;
        }
    }
    if (is_leftmost)
        *leftmost = node;
    rb_link_node(node, parent, link);
    rb_insert_color(node, root);
}

void waiter_tree_erase(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return;
    if (*leftmost == node)
        *leftmost = rb_next(node);
    rb_erase(node, root);
    RB_CLEAR_NODE(node);
}

void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    waiter_tree_insert(&lock->waiters, &lock->waiters_leftmost, waiter, offsetof(struct rt_mutex_waiter, tree_entry));
}

void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    waiter_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}

void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    waiter_tree_insert(&task->pi_waiters, &task->pi_waiters_leftmost, waiter,
                       offsetof(struct rt_mutex_waiter, pi_tree_entry));
}

void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    waiter_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

inline bool task_has_pi_waiters(struct task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters); }

inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
    return container_of(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
    return container_of(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
}

// Caller holds task->pi_lock.
void __rt_mutex_adjust_prio(struct task_struct *task)
{
    int prio = rt_mutex_getprio(task);
    if (task->prio != prio || prio_is_dl(prio))
        rt_mutex_setprio(task, prio);
}

// Drops any boost the releaser had once its lock is gone.
void rt_mutex_adjust_prio(struct task_struct *task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    __rt_mutex_adjust_prio(task);
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
}

int prev_max_lock_depth = 1024; // the limit of the last report: once per value

// The walk of the blocked-owner chain from `task` (the caller pinned it;
// the walk drops that reference).  See the file comment for the locks.
int rt_mutex_adjust_prio_chain(struct task_struct *task, int deadlock_detect, struct rt_mutex *orig_lock,
                               struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter,
                               struct task_struct *top_task)
{
    struct rt_mutex_waiter *top_waiter = orig_waiter;
    int detect_deadlock = deadlock_detect;
    int depth = 0;
    int ret = 0;
    unsigned long flags;

again:
    if (++depth > max_lock_depth) {
        if (prev_max_lock_depth != max_lock_depth) {
            prev_max_lock_depth = max_lock_depth;
            printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                   top_task->pid);
        }
        put_task_struct(task);
        return -EDEADLK;
    }
retry:
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    {
        struct rt_mutex_waiter *waiter = task->pi_blocked_on;
        if (!waiter)
            goto out_unlock_pi;
        if (orig_waiter && !rt_mutex_owner(orig_lock))
            goto out_unlock_pi;
        if (next_lock != waiter->lock)
            goto out_unlock_pi;
        if (top_waiter) {
            if (!task_has_pi_waiters(task))
                goto out_unlock_pi;
            if (!detect_deadlock && top_waiter != task_top_pi_waiter(task))
                goto out_unlock_pi;
        }
        if (!detect_deadlock && waiter->prio == task->prio)
            goto out_unlock_pi;

        struct rt_mutex *lock = waiter->lock;
        if (!raw_spin_trylock(&lock->wait_lock)) {
            raw_spin_unlock_irqrestore(&task->pi_lock, flags);
            cpu_relax();
            goto retry;
        }
        if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
            raw_spin_unlock(&lock->wait_lock);
            ret = -EDEADLK;
            goto out_unlock_pi;
        }

        top_waiter = rt_mutex_top_waiter(lock);
        rt_mutex_dequeue(lock, waiter);
        waiter->prio = task->prio;
        rt_mutex_enqueue(lock, waiter);
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);

        if (!rt_mutex_owner(lock)) {
            // Being handed over: the new top waiter must take it itself.
            if (top_waiter != rt_mutex_top_waiter(lock))
                wake_up_process(rt_mutex_top_waiter(lock)->task);
            raw_spin_unlock(&lock->wait_lock);
            put_task_struct(task);
            return 0;
        }

        put_task_struct(task);
        task = rt_mutex_owner(lock);
        get_task_struct(task);
        raw_spin_lock_irqsave(&task->pi_lock, flags);
        if (waiter == rt_mutex_top_waiter(lock)) {
            // Boost the owner.
            rt_mutex_dequeue_pi(task, top_waiter);
            rt_mutex_enqueue_pi(task, waiter);
            __rt_mutex_adjust_prio(task);
        } else if (top_waiter == waiter) {
            // Lost the top place: the owner falls back to the new top.
            rt_mutex_dequeue_pi(task, waiter);
            waiter = rt_mutex_top_waiter(lock);
            rt_mutex_enqueue_pi(task, waiter);
            __rt_mutex_adjust_prio(task);
        }
        next_lock = task->pi_blocked_on ? task->pi_blocked_on->lock : nullptr;
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        top_waiter = rt_mutex_top_waiter(lock);
        raw_spin_unlock(&lock->wait_lock);

        if (!next_lock)
            goto out_put_task;
        if (!detect_deadlock && waiter != top_waiter)
            goto out_put_task;
        goto again;
    }

out_unlock_pi:
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
    put_task_struct(task);
    return ret;
}

// Caller holds wait_lock.  1 when `task` now owns the lock.
int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;
    if (rt_mutex_has_waiters(lock)) {
        if (task->prio >= rt_mutex_top_waiter(lock)->prio) {
            if (!waiter || waiter != rt_mutex_top_waiter(lock))
                return 0;
        }
    }
    if (waiter || rt_mutex_has_waiters(lock)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&task->pi_lock, flags);
        if (waiter) {
            rt_mutex_dequeue(lock, waiter);
            task->pi_blocked_on = nullptr;
        }
        if (rt_mutex_has_waiters(lock))
            rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    }
    rt_mutex_set_owner(lock, task);
    return 1;
}

// Caller holds wait_lock; may drop and retake it for the chain walk.
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
                            int detect_deadlock)
{
    struct task_struct *owner = rt_mutex_owner(lock);
    if (owner == task)
        return -EDEADLK;

    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    __rt_mutex_adjust_prio(task);
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    struct rt_mutex_waiter *top_waiter = rt_mutex_has_waiters(lock) ? rt_mutex_top_waiter(lock) : waiter;
    rt_mutex_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);

    if (!owner)
        return 0;

    bool chain_walk = false;
    struct rt_mutex *next_lock;
    raw_spin_lock_irqsave(&owner->pi_lock, flags);
    if (waiter == rt_mutex_top_waiter(lock)) {
        rt_mutex_dequeue_pi(owner, top_waiter);
        rt_mutex_enqueue_pi(owner, waiter);
        __rt_mutex_adjust_prio(owner);
        if (owner->pi_blocked_on)
            chain_walk = true;
    } else if (detect_deadlock) {
        chain_walk = true;
    }
    next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
    raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

    if (!chain_walk || !next_lock)
        return 0;

    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, next_lock, waiter, task);
    raw_spin_lock(&lock->wait_lock);
    return res;
}

// Caller holds wait_lock.  The top waiter stays queued and takes the lock
// in its own loop.
void wakeup_next_waiter(struct rt_mutex *lock)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue_pi(current, waiter);
    __atomic_store_n(&lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
    wake_up_process(waiter->task);
}

// Caller holds wait_lock; `waiter` is not the owner's.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    if (RB_EMPTY_NODE(&waiter->tree_entry))
        return;
    struct task_struct *wtask = waiter->task;
    bool is_top = waiter == rt_mutex_top_waiter(lock);
    struct task_struct *owner = rt_mutex_owner(lock);
    unsigned long flags;

    raw_spin_lock_irqsave(&wtask->pi_lock, flags);
    rt_mutex_dequeue(lock, waiter);
    wtask->pi_blocked_on = nullptr;
    raw_spin_unlock_irqrestore(&wtask->pi_lock, flags);

    if (!owner || !is_top)
        return;

    raw_spin_lock_irqsave(&owner->pi_lock, flags);
    rt_mutex_dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
    __rt_mutex_adjust_prio(owner);
    struct rt_mutex *next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
    raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

    if (!next_lock)
        return;
    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    rt_mutex_adjust_prio_chain(owner, 0, lock, next_lock, nullptr, wtask);
    raw_spin_lock(&lock->wait_lock);
}

// Caller holds wait_lock, task state set to `state`.
int __rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
                        struct rt_mutex_waiter *waiter)
{
    for (;;) {
        if (try_to_take_rt_mutex(lock, current, waiter))
            return 0;
        if (state == TASK_INTERRUPTIBLE) {
            int ret = 0;
            if (signal_pending(current))
                ret = -EINTR;
            if (timeout && !timeout->task)
                ret = -ETIMEDOUT;
            if (ret)
                return ret;
        }
        raw_spin_unlock(&lock->wait_lock);
        schedule();
        raw_spin_lock(&lock->wait_lock);
        set_current_state(state);
    }
}

int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
    struct rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);

    raw_spin_lock(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, current, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 0;
    }
    set_current_state(state);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, detect_deadlock);
    if (!ret)
        ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
    __set_current_state(TASK_RUNNING);
    if (unlikely(ret)) {
        remove_waiter(lock, &waiter);
        if (ret == -EDEADLK && !detect_deadlock) {
            // Nobody asked to hear of it: the task sleeps for good, as a
            // self-deadlocked sleeper would.
            printk(KERN_WARNING "rtmutex deadlock detected\n");
            raw_spin_unlock(&lock->wait_lock);
            for (;;) {
                set_current_state(TASK_INTERRUPTIBLE);
                schedule();
            }
        }
    }
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    return ret;
}

int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
    int ret = 0;
    raw_spin_lock(&lock->wait_lock);
    if (rt_mutex_owner(lock) != current) {
        ret = try_to_take_rt_mutex(lock, current, nullptr);
        fixup_rt_mutex_waiters(lock);
    }
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

void rt_mutex_slowunlock(struct rt_mutex *lock)
{
    raw_spin_lock(&lock->wait_lock);
    while (!rt_mutex_has_waiters(lock)) {
        // A locker that gave up may have left the waiters bit: clear it,
        // then release with a compare-and-exchange, which fails if a new
        // locker set the bit meanwhile.
        struct task_struct *owner = rt_mutex_owner(lock);
        clear_rt_mutex_waiters(lock);
        raw_spin_unlock(&lock->wait_lock);
        if (owner_cmpxchg(lock, owner, nullptr))
            return;
        raw_spin_lock(&lock->wait_lock);
    }
    wakeup_next_waiter(lock);
    raw_spin_unlock(&lock->wait_lock);
    rt_mutex_adjust_prio(current);
}

} // namespace

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *)
{
    lock->owner = nullptr;
    raw_spin_lock_init(&lock->wait_lock);
    lock->waiters = RB_ROOT;
    lock->waiters_leftmost = nullptr;
}

void rt_mutex_destroy(struct rt_mutex *lock)
{
    WARN_ON(rt_mutex_is_locked(lock));
}

void rt_mutex_init_task(struct task_struct *p)
{
    raw_spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT;
    p->pi_waiters_leftmost = nullptr;
    p->pi_blocked_on = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
}

void rt_mutex_lock(struct rt_mutex *lock)
{
    if (!owner_cmpxchg(lock, nullptr, current))
        rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock)
{
    if (!detect_deadlock && owner_cmpxchg(lock, nullptr, current))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock)
{
    if (!detect_deadlock && owner_cmpxchg(lock, nullptr, current))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}

int rt_mutex_trylock(struct rt_mutex *lock)
{
    if (owner_cmpxchg(lock, nullptr, current))
        return 1;
    return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
    if (!owner_cmpxchg(lock, current, nullptr))
        rt_mutex_slowunlock(lock);
}

int rt_mutex_getprio(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return task->normal_prio;
    int top = task_top_pi_waiter(task)->prio;
    return top < task->normal_prio ? top : task->normal_prio;
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
    if (likely(!task_has_pi_waiters(task)))
        return nullptr;
    return task_top_pi_waiter(task)->task;
}

int rt_mutex_check_prio(struct task_struct *task, int newprio)
{
    if (!task_has_pi_waiters(task))
        return 0;
    return task_top_pi_waiter(task)->task->prio <= newprio;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    struct rt_mutex_waiter *waiter = task->pi_blocked_on;
    if (!waiter || (waiter->prio == task->prio && !prio_is_dl(task->prio))) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    struct rt_mutex *next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    get_task_struct(task);
    rt_mutex_adjust_prio_chain(task, 0, nullptr, next_lock, nullptr, task);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    __rt_mutex_init(lock, nullptr);
    rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
    rt_mutex_set_owner(lock, nullptr);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
                              int)
{
    raw_spin_lock(&lock->wait_lock);
    if (try_to_take_rt_mutex(lock, task, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 1;
    }
    int ret = task_blocks_on_rt_mutex(lock, waiter, task, 1);
    // The owner left meanwhile: the waiter sorts it out when it wakes.
    if (ret && !rt_mutex_owner(lock))
        ret = 0;
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter,
                               int)
{
    raw_spin_lock(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
    __set_current_state(TASK_RUNNING);
    if (unlikely(ret))
        remove_waiter(lock, waiter);
    fixup_rt_mutex_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
    if (!rt_mutex_has_waiters(lock))
        return nullptr;
    return rt_mutex_top_waiter(lock)->task;
}

} // extern "C"
