// Sleeping locks with priority inheritance: while a task waits for an
// rt_mutex its owner runs at least at the waiter's priority, along the
// whole chain of owners that are blocked themselves.  PI futexes are
// built on these, including locking on behalf of another task.
#pragma once

#include <tovix/rbtree.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct task_struct;
struct hrtimer_sleeper;

// owner: the owning task, bit 0 set while waiters are queued; 1 alone
// means "being handed to the top waiter".
struct rt_mutex {
    raw_spinlock_t wait_lock;
    struct rb_root waiters;
    struct rb_node *waiters_leftmost;
    struct task_struct *owner;
};

#define RT_MUTEX_HAS_WAITERS 1UL

// Lives on the blocked task's stack (or in a futex queue entry).
struct rt_mutex_waiter {
    struct rb_node tree_entry;    // in the lock's waiters
    struct rb_node pi_tree_entry; // in the owner's pi_waiters while top waiter
    struct task_struct *task;
    struct rt_mutex *lock;
    int prio;
};

#define __RT_MUTEX_INITIALIZER(name) { {}, RB_ROOT, nullptr, nullptr }
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
    return (struct task_struct *)((unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) &
                                  ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_is_locked(const struct rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }
static inline bool rt_mutex_has_waiters(const struct rt_mutex *lock) { return !RB_EMPTY_ROOT(&lock->waiters); }

static inline void rt_mutex_init_waiter(struct rt_mutex_waiter *w)
{
    RB_CLEAR_NODE(&w->tree_entry);
    RB_CLEAR_NODE(&w->pi_tree_entry);
    w->task = nullptr;
    w->lock = nullptr;
    w->prio = 0;
}

extern int max_lock_depth;

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
#define rt_mutex_init(lock) __rt_mutex_init(lock, #lock)
void rt_mutex_destroy(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout, int detect_deadlock);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

int rt_mutex_getprio(struct task_struct *task);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
int rt_mutex_check_prio(struct task_struct *task, int newprio);
void rt_mutex_adjust_pi(struct task_struct *task);

// Proxy locking: requeue-PI queues a sleeping task on a lock it has not
// asked for yet, and that task completes the acquisition when it wakes.
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
                              int detect_deadlock);
int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter,
                               int detect_deadlock);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

// A task's PI fields at fork.
void rt_mutex_init_task(struct task_struct *p);

// Scheduler side: apply an inherited priority; caller holds p->pi_lock.
void rt_mutex_setprio(struct task_struct *p, int prio);

} // extern "C"
