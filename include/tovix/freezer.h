// The per-task freezer: how a task is asked to stop at a safe point, stops
// there (the refrigerator), and is let go again.
//
// Whoever starts a freeze (system sleep, a cgroup freezer) raises its own
// condition, counts it in `system_freezing_cnt`, and asks each task with
// freeze_task(); the task freezes itself at its next freezing point
// (try_to_freeze: signal delivery, a kernel thread's loop, the end of a
// freezable sleep).  A frozen task sleeps uninterruptibly with PF_FROZEN
// set, which keeps it out of the load average, until __thaw_task() wakes
// it after the condition has ended.
//
// A sleep that is safe to leave alone (nanosleep, a stop, a vfork wait) is
// marked PF_FREEZER_SKIP: the freezer does not wake it and may count it as
// frozen, and the task freezes by itself when it wakes.
//
// The fast test reads only the counter: nothing else is touched while no
// freeze is in progress anywhere.
#pragma once

#include <tovix/atomic.h>
#include <tovix/sched.h>
#include <tovix/spinlock_types.h>
#include <tovix/wait.h>

extern "C" {

// Freezing conditions in force anywhere; 0 makes freezing() false at once.
extern atomic_t system_freezing_cnt;
// System sleep's conditions: user tasks / every freezable task.
extern bool pm_freezing;
extern bool pm_nosig_freezing;
// Orders a task's frozen mark against the freezing decision and the thaw.
extern spinlock_t freezer_lock;

// Whether p should freeze now (counter already seen non-zero).
bool freezing_slow_path(struct task_struct *p);
// Run by the current task: stays frozen while it should; whether it froze.
// With check_kthr_stop a stop request of the kernel thread ends it too.
bool __refrigerator(bool check_kthr_stop);
// Makes the calling kernel thread freezable; freezes it at once if a freeze
// is in progress (whether it froze).
bool set_freezable(void);
// Asks p to freeze: a fake signal wake-up for a user task, an interruptible
// wake-up for a kernel thread.  False when there is nothing to ask (p need
// not freeze, is frozen already, or sleeps marked to be skipped).
bool freeze_task(struct task_struct *p);
// Wakes p if it is frozen; it leaves if its freezing condition has ended.
void __thaw_task(struct task_struct *p);
// Whether p's freezer cgroup (or an ancestor of it) is freezing.
bool cgroup_freezing(struct task_struct *p);

} // extern "C"

static inline bool frozen(struct task_struct *p) { return p->flags & PF_FROZEN; }

static inline bool freezing(struct task_struct *p)
{
    if (likely(!atomic_read(&system_freezing_cnt)))
        return false;
    return freezing_slow_path(p);
}

// Freezes the current task if it should; whether it was frozen.
static inline bool try_to_freeze(void)
{
    if (likely(!freezing(current)))
        return false;
    return __refrigerator(false);
}

// Whether p sleeps where the freezer may leave it alone.
static inline bool freezer_should_skip(struct task_struct *p) { return p->flags & PF_FREEZER_SKIP; }

// Brackets a sleep that the freezer may skip; only the task itself changes
// its mark.
static inline void freezer_do_not_count(void) { current->flags |= PF_FREEZER_SKIP; }

// Ends the skipped sleep and freezes if asked meanwhile.  The barrier pairs
// with freeze_task's: either the freezer still saw the mark (and counts on
// this test), or this test sees the freezer's condition.
static inline void freezer_count(void)
{
    current->flags &= ~PF_FREEZER_SKIP;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    try_to_freeze();
}

// Sleeps skipped by the freezer, freezing on waking if asked.
static inline void freezable_schedule(void)
{
    freezer_do_not_count();
    schedule();
    freezer_count();
}

static inline long freezable_schedule_timeout(long timeout)
{
    freezer_do_not_count();
    timeout = schedule_timeout(timeout);
    freezer_count();
    return timeout;
}

// Sleeps interruptibly on wq until `condition`, skipped by the freezer
// while asleep; 0, or -ERESTARTSYS when a signal ended the wait.
#define wait_event_freezable(wq, condition)                                                                    \
    ({                                                                                                         \
        long __fz_ret = 0;                                                                                     \
        wait_queue_t __fz_wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(__fz_wait.task_list)}; \
        for (;;) {                                                                                             \
            long __fz_intr = prepare_to_wait_event(&(wq), &__fz_wait, TASK_INTERRUPTIBLE);                     \
            if (condition)                                                                                     \
                break;                                                                                         \
            if (__fz_intr) {                                                                                   \
                __fz_ret = __fz_intr;                                                                          \
                break;                                                                                         \
            }                                                                                                  \
            freezable_schedule();                                                                              \
        }                                                                                                      \
        finish_wait(&(wq), &__fz_wait);                                                                        \
        (int)__fz_ret;                                                                                         \
    })
