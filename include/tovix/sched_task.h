// Task creation, exit and the process tree: the task list and its lock,
// the fork and exit entry points, and the small helpers that read a task's
// place in its thread group and process group.
//
// `tasklist_lock` guards the task list, the parent/child links and the
// thread lists' membership; writers take it with interrupts disabled.
// Readers of the lists may instead hold rcu_read_lock().
#pragma once

#include <tovix/compiler.h>
#include <tovix/pid.h>
#include <tovix/rculist.h>
#include <tovix/rwlock.h>
#include <tovix/sched_signal.h>

struct completion;
struct siginfo;

extern "C" {

extern rwlock_t tasklist_lock;
extern int nr_threads;          // tasks with a PID
extern int max_threads;         // the most fork may create
extern unsigned long total_forks;

void fork_init(unsigned long mempages);
void proc_caches_init(void);
// A task lets go of its address space (exit, exec): its vfork parent wakes.
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
// Test builds: called by mm_release between taking the vfork completion
// and completing it (under the child's alloc_lock: it must not sleep).
extern void (*mm_release_vfork_hook)(struct task_struct *tsk, struct completion *vfork);

// The PID of the child in the caller's namespace, or a negative error.
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int *parent_tidptr, int *child_tidptr);
// A kernel thread running fn(arg); `flags` are clone flags (exit signal in
// the low byte).  Returns its PID or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
int nr_processes(void);

__noreturn void do_exit(long code);
__noreturn void do_group_exit(int exit_code);
__noreturn void complete_and_exit(struct completion *comp, long code);
// Unlinks a dead task (exit_state EXIT_DEAD) and drops its list reference.
void release_task(struct task_struct *p);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
int is_current_pgrp_orphaned(void);
struct pid *session_of_pgrp(struct pid *pgrp);
int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task);
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent);

// System-call bodies (the table comes with the system-call entry).
long sys_fork(void);
long sys_vfork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, int tls,
               int *child_tidptr);
long sys_set_tid_address(int *tidptr);
long sys_exit(int error_code);
long sys_exit_group(int error_code);

} // extern "C"

// Every process (group leader) but the idle tasks, under rcu_read_lock() or tasklist_lock.
#define for_each_process(p) list_for_each_entry_rcu(p, &init_task.tasks, tasks)

static inline struct pid *task_pid(struct task_struct *t) { return t->pids[PIDTYPE_PID].pid; }
// Process group and session belong to the group leader.
static inline struct pid *task_pgrp(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
static inline struct pid *task_session(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_SID].pid; }
static inline struct pid *task_tgid(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PID].pid; }

// Numbers as the current task's namespace shows them.
static inline int task_pid_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
static inline int task_tgid_vnr(struct task_struct *t) { return task_tgid_nr_ns(t, nullptr); }

static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
    return a->signal == b->signal;
}
// A leader whose other threads still run cannot be reaped yet.
static inline bool delay_group_leader(const struct task_struct *p)
{
    return thread_group_leader(p) && !thread_group_empty(p);
}
static inline bool has_group_leader_pid(struct task_struct *p)
{
    return task_pid(p) == p->signal->leader_pid;
}
