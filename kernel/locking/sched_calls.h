// What the sleeping locks, the wait queues and the completions need of the
// scheduler: the calls that put the current task to sleep and wake another,
// and the few task-record helpers they test (state, pending signal,
// pending reschedule).
//
// The host test program builds the semaphores and read-write semaphores
// too: there tests/host/support/sched_host.cpp stands in for the scheduler
// with one host thread per task, and `current` is that thread's task.
#pragma once

#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/x86/thread_info.h>

extern "C" {
void schedule(void);
void schedule_preempt_disabled(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
// Sleeps in the state the caller set for up to `timeout` jiffies; answers
// the jiffies left (kernel/time/sleep_timeout.cpp).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// A reference that keeps a task record alive across a wake-up.
void get_task_struct(struct task_struct *p);
void put_task_struct(struct task_struct *p);
#ifdef TOVIX_HOST
struct task_struct *host_current_task(void);
#endif
}

#ifdef TOVIX_HOST
#define current host_current_task()
#endif

static __always_inline struct thread_info *lock_task_thread_info(struct task_struct *p)
{
    return static_cast<struct thread_info *>(p->stack);
}

static __always_inline bool lock_task_flag(struct task_struct *p, int flag)
{
    return (__atomic_load_n(&lock_task_thread_info(p)->flags, __ATOMIC_RELAXED) >> flag) & 1u;
}

static __always_inline bool lock_signal_pending(struct task_struct *p) { return lock_task_flag(p, TIF_SIGPENDING); }

// SIGKILL among the pending signals: a killable sleep ends for it.
static __always_inline bool lock_fatal_signal_pending(struct task_struct *p) { return fatal_signal_pending(p); }

// Whether a wait in `state` must end for a pending signal: only an
// interruptible or wake-kill wait ends, and a killable one only for SIGKILL.
static __always_inline int lock_signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return 0;
    if (!lock_signal_pending(p))
        return 0;
    return (state & TASK_INTERRUPTIBLE) || lock_fatal_signal_pending(p);
}

static __always_inline bool lock_need_resched(void) { return lock_task_flag(current, TIF_NEED_RESCHED); }

// The state change with a full barrier: orders it before the caller's
// condition test, against a waker that changes the condition and then the state.
static __always_inline void lock_set_current_state(long state)
{
    __atomic_exchange_n(&current->state, state, __ATOMIC_SEQ_CST);
}
static __always_inline void lock_set_current_state_plain(long state) { current->state = state; }
