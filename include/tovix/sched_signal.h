// The signal state of a thread group (`signal_struct`) and of the threads
// sharing handlers (`sighand_struct`), job-control bits, and the helpers
// that lock a task's handlers and walk a group's threads.
//
// `siglock` of the sighand guards every pending set, blocked mask, action
// and the job-control and group-exit fields; it is taken with interrupts
// disabled, and the task-list lock is never taken while holding it.
#pragma once

#include <tovix/atomic.h>
#include <tovix/hrtimer.h>
#include <tovix/list.h>
#include <tovix/rwsem.h>
#include <tovix/mutex.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <uapi/tovix/resource.h>

struct pid;
struct tty_struct;
struct tty_audit_buf;

struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG];
    spinlock_t siglock;
    wait_queue_head_t signalfd_wqh;
};

// Group flags (signal_struct.flags).
#define SIGNAL_STOP_STOPPED 0x00000001   // the group is stopped
#define SIGNAL_STOP_CONTINUED 0x00000002 // SIGCONT since the last stop
#define SIGNAL_GROUP_EXIT 0x00000004
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_CLD_STOPPED 0x00000010 // the parent is still to hear of the stop
#define SIGNAL_CLD_CONTINUED 0x00000020
#define SIGNAL_UNKILLABLE 0x00000040 // a pid namespace's init
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SG_STOP_STOPPED SIGNAL_STOP_STOPPED
#define SG_STOP_CONTINUED SIGNAL_STOP_CONTINUED
#define SG_GROUP_EXIT SIGNAL_GROUP_EXIT
#define SG_GROUP_COREDUMP SIGNAL_GROUP_COREDUMP
#define SG_CLD_STOPPED SIGNAL_CLD_STOPPED
#define SG_CLD_CONTINUED SIGNAL_CLD_CONTINUED
#define SG_UNKILLABLE SIGNAL_UNKILLABLE

// A process's running CPU-time totals, kept while a process-wide CPU
// timer, interval timer or CPU limit needs them (`running`).
struct thread_group_cputimer {
    struct task_cputime cputime;
    int running;
    raw_spinlock_t lock;
};

// ITIMER_PROF (0) and ITIMER_VIRTUAL (1): expiry and reload in jiffies,
// the reload's part below a jiffy and its running sum in ns.
struct cpu_itimer {
    unsigned long expires;
    unsigned long incr;
    u32 error;
    u32 incr_error;
};

// One per thread group.  Task creation zero-fills it and exit frees it;
// the members after `shared_pending` are used by exit and wait.
struct signal_struct {
    atomic_t sigcnt;         // references: the group's tasks until their record goes
    atomic_t live;           // threads not yet exiting
    int nr_threads;
    struct list_head thread_head; // every thread's `thread_node`

    wait_queue_head_t wait_chldexit; // wait4 and waitid sleep here

    struct task_struct *curr_target; // where the last group-wide receiver search stopped
    struct sigpending shared_pending;

    int group_exit_code;
    int notify_count;                    // exec and group exit wait for it to reach 0
    struct task_struct *group_exit_task; // the thread exec or a group exit waits in
    int group_stop_count;                // threads still to stop
    unsigned int flags;                  // SIGNAL_*

    unsigned int is_child_subreaper : 1;
    unsigned int has_child_subreaper : 1;

    int posix_timer_id;
    struct list_head posix_timers;
    ktime_t it_real_incr; // ITIMER_REAL's reload interval in ns, 0 one-shot; under siglock

    struct pid *leader_pid;
    int leader; // the group leads its session (setsid)
    struct pid *tty_old_pgrp; // foreground group to signal when the leader exits without a terminal
    struct tty_struct *tty;   // controlling terminal, holding a reference

    // Accumulated statistics of dead threads and of reaped children.
    unsigned long utime, stime, cutime, cstime;
    unsigned long gtime, cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    unsigned long long sum_sched_runtime;
    struct cputime prev_cputime;
    struct autogroup *autogroup; // the session's task group, counted

    struct rlimit rlim[RLIM_NLIMITS];

    struct rw_semaphore group_rwsem; // thread-group changes (fork of a thread, exit)
    struct mutex cred_guard_mutex;

    // ITIMER_REAL: sends SIGALRM to `leader_pid`'s process; started and
    // cancelled under siglock, its callback runs without it.
    struct hrtimer real_timer;

    // Process-wide CPU-time timers and interval timers; under siglock
    // except `cputimer`, which has its own lock.
    struct thread_group_cputimer cputimer;
    struct cpu_itimer it[2];
    struct task_cputime cputime_expires;
    struct list_head cpu_timers[3];

    // The OOM killer's view of the process: an adjustment of its score
    // (-1000 never kill .. 1000), the lowest value an unprivileged writer
    // may set, and OOM_FLAG_* bits.  Inherited on fork.
    short oom_score_adj;
    short oom_score_adj_min;
    unsigned int oom_flags;

    // Terminal auditing of the process: on, passwords too, and the input
    // collected so far (under sighand->siglock with interrupts disabled).
    unsigned int audit_tty;
    unsigned int audit_tty_log_passwd;
    struct tty_audit_buf *tty_audit_buf;
};

// Job-control bits of task_struct.jobctl, changed only under siglock.
#define JOBCTL_STOP_SIGMASK 0xffffu
#define JOBCTL_STOP_DEQUEUED (1u << 16) // a stop signal was taken: a group stop may start
#define JOBCTL_STOP_PENDING (1u << 17)  // this thread still has to stop
#define JOBCTL_STOP_CONSUME (1u << 18)  // and counts in group_stop_count
#define JOBCTL_TRAP_STOP (1u << 19)
#define JOBCTL_TRAP_NOTIFY (1u << 20)
#define JOBCTL_TRAPPING (1u << 21)
#define JOBCTL_LISTENING (1u << 22)
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)
#define JOBCTL_TRAPPING_BIT 21

extern "C" {

extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

// Locks the task's handlers with interrupts disabled; NULL (interrupts as
// they were) when the task has none any more (it was reaped).
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);

// ITIMER_REAL's expiry: SIGALRM to the process (kernel/time/itimer.cpp).
enum hrtimer_restart it_real_fn(struct hrtimer *timer);

bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);

// Tracing stops (siglock held by the callers of the first two).
void ptrace_trap_notify(struct task_struct *t);
void ptrace_stop(int exit_code, int why, int clear_code, struct siginfo *info);
// Stops the current task for its tracer with SIGTRAP | (event << 8).
void ptrace_notify(int exit_code);

} // extern "C"

// thread_info.status: the blocked mask was widened for a wait
// (sigsuspend and relatives) and `saved_sigmask` is to come back on the
// way to user mode, unless a handler frame saved it first.
#define TS_RESTORE_SIGMASK 0x0008

static inline void set_restore_sigmask(void)
{
    task_thread_info(current)->status |= TS_RESTORE_SIGMASK;
}
static inline void clear_restore_sigmask(void)
{
    task_thread_info(current)->status &= ~TS_RESTORE_SIGMASK;
}
static inline bool test_restore_sigmask(void)
{
    return task_thread_info(current)->status & TS_RESTORE_SIGMASK;
}
static inline bool test_and_clear_restore_sigmask(void)
{
    struct thread_info *ti = task_thread_info(current);
    if (!(ti->status & TS_RESTORE_SIGMASK))
        return false;
    ti->status &= ~TS_RESTORE_SIGMASK;
    return true;
}
// The mask to save in a handler's frame.
static inline sigset_t *sigmask_to_save(void)
{
    return test_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
}
// No handler ran: the wait's mask goes, the saved one comes back.
static inline void restore_saved_sigmask(void)
{
    if (test_and_clear_restore_sigmask())
        __set_current_blocked(&current->saved_sigmask);
}

// Where the task's alternate signal stack is in use now.
static inline bool on_sig_stack(unsigned long sp)
{
    return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    return __lock_task_sighand(tsk, flags);
}
static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

// resume: also end killable and stopped sleeps (a SIGKILL).
static inline void signal_wake_up(struct task_struct *t, bool resume)
{
    signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

static inline bool signal_group_exit(const struct signal_struct *sig)
{
    return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task != nullptr;
}

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit)
{
    return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

// The thread after t in its group's list, wrapping past the head.
static inline struct task_struct *next_thread(const struct task_struct *t)
{
    struct list_head *n = t->thread_node.next;
    if (n == &t->signal->thread_head)
        n = n->next;
    return list_entry(n, struct task_struct, thread_node);
}
static inline bool thread_group_empty(const struct task_struct *p)
{
    return p->signal->thread_head.next == p->signal->thread_head.prev;
}
static inline int get_nr_threads(const struct task_struct *tsk) { return tsk->signal->nr_threads; }
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }

#define for_each_thread(sig, t) list_for_each_entry(t, &(sig)->thread_head, thread_node)
